#pragma once
// The pairing protocol's constants that must equal the receiver's (labels,
// SRP identity, the built-in password, the key-frame mask byte, the client
// agent text). Each is a protocol setting with one documented default; the
// accessors read the setting every time so a stored value takes effect at once.
// None of these is ever logged.
#include <cstdint>
#include <string>

namespace kx::pairing {

// Key-derivation labels of the Ed25519/X25519 handshake.
std::string senderSignatureKeyLabel();     // 26 characters
std::string senderSignatureIVLabel();      // 27
std::string receiverSignatureKeyLabel();   // 27
std::string receiverSignatureIVLabel();    // 29
std::string sessionKeyLabel();             // 19
std::string sessionNonceLabel();           // 21

// SRP login.
std::string srpIdentity();                 // 11
std::string srpBuiltInPassword();          // 15
std::string srpConfirmationKeyLabel();     // 21
std::string srpConfirmationNonceLabel();   // 22
std::string srpSessionKeyLabel();          // 24
std::string srpSessionNonceLabel();        // 26

// The byte XORed into the key-frame key and IV.
uint8_t keyFrameMaskByte();

}  // namespace kx::pairing

// The client agent text (18 printable ASCII characters): the User-Agent of
// every Corvex request, the connect message's client version and the key text
// of the key-frame key. One value for all three uses.
std::string kZWCorvexClientAgent();
