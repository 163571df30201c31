// lynstun-client --nat: classifies the NAT between this host and the internet by how it maps
// and filters, with Binding requests to a server that has a second address and port.
//
// The decisions are kept apart from the network: NextNatTest says which test the answers so far
// call for, ClassifyNat what they amount to. RunNatClient carries the tests out on one socket.
#pragma once

#include "lynClientOptions.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace lyn {

enum TlynNatBehaviour : uint8_t {
  nbNone, // no NAT: the server sees the socket's own address
  nbEndpointIndependent,
  nbAddressDependent,
  nbAddressAndPortDependent
};

// "none", "endpoint-independent", "address-dependent", "address-and-port-dependent".
const char* NatBehaviourText(TlynNatBehaviour aValue);

// Mapping tests send plain Binding requests: II to the server's other address with the primary
// port, III to the other address and port. Filtering tests send to the primary address and ask
// for the answer from the other address and port (II) or from the other port only (III).
enum TlynNatTest : uint8_t { ntDone, ntFilteringII, ntFilteringIII, ntMappingII, ntMappingIII };

// What the tests saw so far. Addresses are "address:port" texts in the stack's form, so equal
// addresses are equal texts; an empty text is a test not run yet.
struct TlynNatObservations {
  std::string Local;     // the local address of the socket every test is sent from
  std::string MappedI;   // the mapped address answered to the first request (to the primary)
  std::string MappedII;  // ... to mapping test II
  std::string MappedIII; // ... to mapping test III
  // Whether filtering test II / III got its answer from the changed address; empty: not run.
  std::optional<bool> FilteringII;
  std::optional<bool> FilteringIII;
};

// The test that comes next, ntDone when the classes are known. The filtering tests come before
// mapping tests II and III: once this host has sent to the other address, a NAT that filters by
// address would let the changed answers in and look endpoint-independent.
TlynNatTest NextNatTest(const TlynNatObservations& aSeen);

struct TlynNatClasses {
  TlynNatBehaviour Mapping = nbNone;
  TlynNatBehaviour Filtering = nbNone;
};

// The classes of a complete set of observations (NextNatTest gives ntDone). Without a NAT the
// filtering is still classified, since a firewall may filter.
TlynNatClasses ClassifyNat(const TlynNatObservations& aSeen);

// Runs the tests against the server of aOptions, prints the first answer's attributes and then
// the lines NAT-MAPPING and NAT-FILTERING to aOut, problems to aErr. Returns the exit status:
// 0 classified, 1 an error answer or a server without NAT behaviour discovery, 2 no answer.
int RunNatClient(const TlynClientOptions& aOptions, std::ostream& aOut, std::ostream& aErr);

} // namespace lyn
