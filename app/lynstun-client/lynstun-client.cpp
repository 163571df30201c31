// lynstun-client: asks a STUN server for this host's mapped address with one Binding request,
// or classifies the NAT in between with --nat.
#include "lynClientNat.h"
#include "lynClientOptions.h"
#include "lynClientProgram.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  lyn::TlynClientOptions options;
  std::string error;
  if (!lyn::ParseClientOptions(args, options, error)) {
    std::cerr << "lynstun-client: " << error << "\n"
              << "Try 'lynstun-client --help' for more information.\n";
    return lyn::cClientExitNoAnswer;
  }
  if (options.Help) {
    std::cout << lyn::ClientUsage();
    return lyn::cClientExitSuccess;
  }
  return options.Nat ? lyn::RunNatClient(options, std::cout, std::cerr)
                     : lyn::RunClient(options, std::cout, std::cerr);
}
