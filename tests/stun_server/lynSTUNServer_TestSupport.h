// Helpers of the STUN server tests: a peer that records what it is asked to send, a server that
// opens its processing operations to the tests, and builders and readers of STUN messages.
#pragma once

#include "lynSTUN_Server.h"
#include "lynTest_TransactionId.h"
#include "lynUDP_Classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lyn::test {

// A peer that sends nothing and keeps every datagram it was asked to write.
class TRecordingPeer : public TlynUDPSocket {
public:
  using TlynUDPSocket::WriteData;
  void WriteData(const TlynBytes& aValue) override { Sent.push_back(aValue); }
  // Sets the endpoints' addresses to these bytes, keeping the texts and ports.
  void KeepAddressBytes(TlynByteView aRemote, TlynByteView aLocal) {
    FRemote.Set(aRemote.data(), aRemote.size(), static_cast<uint16_t>(FPort));
    FLocal.Set(aLocal.data(), aLocal.size(), static_cast<uint16_t>(FLocalPort));
  }

  // An IPv4 peer 192.0.2.1:32853 that reached the binding 127.0.0.1:3478.
  static std::unique_ptr<TRecordingPeer> IPv4() {
    auto peer = std::make_unique<TRecordingPeer>();
    peer->SetIP("192.0.2.1");
    peer->SetPort(32853);
    peer->SetLocalIP("127.0.0.1");
    peer->SetLocalPort(3478);
    peer->SetIPVersion(ipV4);
    return peer;
  }
  static std::unique_ptr<TRecordingPeer> IPv6() {
    auto peer = std::make_unique<TRecordingPeer>();
    peer->SetIP("2001:DB8:1234:5678:11:2233:4455:6677");
    peer->SetPort(32853);
    peer->SetLocalIP("0:0:0:0:0:0:0:1");
    peer->SetLocalPort(3478);
    peer->SetIPVersion(ipV6);
    return peer;
  }

  std::vector<TlynBytes> Sent;
};

// The server with its processing operations open to the tests.
class TTestSTUNServer : public TlynSTUNServer_Base {
public:
  using TlynSTUNServer_Base::DoReadData;
  using TlynSTUNServer_Base::GetNonces;
  using TlynSTUNServer_Base::OnUDPExceptionEvent;
  using TlynSTUNServer_Base::OnUDPReadEvent;
  ~TTestSTUNServer() override {
    Destroying();
    StopListening();
  }

  // Where an answer of NAT behaviour discovery would leave from and go to.
  struct TRoute {
    std::string FromIP;
    uint16_t FromPort;
    std::string ToIP;
    uint16_t ToPort;
  };
  std::vector<TRoute> Routes;

protected:
  // Keeps the route; the answer itself goes to the (recording) peer.
  void DoWriteDiscoveryResponse(TlynUDPSocket* Socket, const std::string& aFromIP,
                                uint16_t aFromPort, const std::string& aToIP, uint16_t aToPort,
                                const TlynBytes& aBytes) override {
    Routes.push_back({aFromIP, aFromPort, aToIP, aToPort});
    Socket->WriteData(aBytes);
  }
};

// An address attribute with the family, address text and port expected.
inline void ExpectAddress(const TlynSTUN_Attribute* aAttribute, uint16_t aFamily,
                          const std::string& aAddress, uint16_t aPort) {
  ASSERT_NE(aAttribute, nullptr);
  EXPECT_EQ(aAttribute->Family(), aFamily);
  EXPECT_EQ(aAttribute->Address(), aAddress);
  EXPECT_EQ(aAttribute->Port(), aPort);
}

// A request written by the codec: a Binding request with the tests' transaction ID and the
// magic cookie, completed by aFill (attributes, credentials, FINGERPRINT).
inline TlynBytes BuildMessage(const std::function<void(TlynSTUN_Message&)>& aFill = {},
                              TlynStunMessageClass aClass = stmcRequest,
                              uint32_t aCookie = cSTUN_MagicCookie) {
  TlynSTUN_Message message;
  message.Header()->SetMessageType_Class(aClass);
  message.Header()->SetMessageType_Method(stmmBinding);
  message.Header()->SetMagicCookie(aCookie);
  message.Header()->SetTransactionId(cTid);
  if (aFill) aFill(message);
  if (message.Fingerprint() != stfsFingerprintValid)
    message.Header()->SetMessageLength(static_cast<uint16_t>(message.Attributes()->FramesLength()));
  return message.Write();
}

// The same with the type word replaced (for types the header cannot be told to write).
inline TlynBytes WithType(TlynBytes aBytes, uint16_t aType) {
  aBytes[0] = static_cast<uint8_t>(aType >> 8);
  aBytes[1] = static_cast<uint8_t>(aType);
  return aBytes;
}

template <class T> void AddAttribute(TlynSTUN_Message& aMessage, std::unique_ptr<T> aAttribute) {
  aMessage.Attributes()->Add(std::move(aAttribute));
}

inline void AddNonce(TlynSTUN_Message& aMessage, const std::string& aNonce) {
  auto nonce = std::make_unique<TlynSTUN_Attribute_NONCE>();
  nonce->SetNonce(aNonce);
  AddAttribute(aMessage, std::move(nonce));
}

// Long-term credentials: the writer appends USERNAME, REALM, NONCE, MESSAGE-INTEGRITY and
// FINGERPRINT.
inline void UseLongTerm(TlynSTUN_Message& aMessage, const std::string& aUser,
                        const std::string& aRealm, const std::string& aNonce,
                        const std::string& aPassword) {
  aMessage.SetCredentials(stauLongTermCredential);
  aMessage.SetUsername(aUser);
  aMessage.SetRealm(aRealm);
  aMessage.SetNonce(aNonce);
  aMessage.SetPassword(aPassword);
  aMessage.SetFingerprint(stfsFingerprintValid);
}

// A decoded answer.
struct TAnswer {
  uint16_t Type = 0;
  uint32_t Cookie = 0;
  TlynBytes TransactionId;
  std::vector<TlynStunMessageAttribute> Kinds;
  std::unique_ptr<TlynSTUN_Message> Message;
  TlynStunFingerprintState Fingerprint = stfsNone;
  TlynBytes Raw; // the answer's bytes

  template <class T> T* Get(TlynStunMessageAttribute aKind, int aOccurrence = 0) const {
    int seen = 0;
    for (TlynSTUN_Attribute* attribute : *Message->Attributes())
      if (attribute->AttributeType() == aKind && seen++ == aOccurrence)
        return dynamic_cast<T*>(attribute);
    return nullptr;
  }
  uint16_t ErrorCode() const {
    auto* error = Get<TlynSTUN_Attribute_ERROR_CODE>(stmaError_Code);
    return error ? error->Code() : 0;
  }
  std::string Reason() const {
    auto* error = Get<TlynSTUN_Attribute_ERROR_CODE>(stmaError_Code);
    return error ? error->Reason() : std::string();
  }
  std::string Nonce() const {
    auto* nonce = Get<TlynSTUN_Attribute_NONCE>(stmaNonce);
    return nonce ? nonce->Nonce() : std::string();
  }
};

inline TAnswer ReadAnswer(const TlynBytes& aBytes) {
  TAnswer answer;
  answer.Message = std::make_unique<TlynSTUN_Message>();
  answer.Message->Read(aBytes);
  answer.Type = BytesToWord(aBytes, 0);
  answer.Cookie = BytesToCardinal(aBytes, 4);
  answer.TransactionId.assign(aBytes.begin() + 8, aBytes.begin() + 20);
  answer.Fingerprint = answer.Message->Fingerprint();
  answer.Raw = aBytes;
  for (TlynSTUN_Attribute* attribute : *answer.Message->Attributes())
    answer.Kinds.push_back(attribute->AttributeType());
  return answer;
}

} // namespace lyn::test
