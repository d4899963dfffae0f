/*
 * Declares each pairing constant as a protocol setting with a key, a default and a description,
 * then gives one accessor per setting that looks its key up on every call. The accessors return
 * strings, except two: the mask byte is cut from an integer setting, and the client agent accessor
 * sits outside the namespace under its global name. Nothing is cached, so a changed stored value
 * is seen by the next call. The key strings in the declarations and in the accessors must match
 * character for character.
 */
#include "crypto/pairing_settings.h"

#include "base/settings.h"

// The character counts in the descriptions are those of the defaults; nothing here checks the
// length of a stored value.
KX_PROTOCOL_DEFAULT(pairSenderSigKey, "pairing.senderSignatureKeyLabel", "CORVEX-PAIR-SENDER-SIG-KEY",
                    "Pair-verify: label hashed with the X25519 secret for the AES key of the sender's signature (26 characters).");
KX_PROTOCOL_DEFAULT(pairSenderSigIV, "pairing.senderSignatureIVLabel", "CORVEX-PAIR-SENDER-SIG-SALT",
                    "Pair-verify: label for the AES IV of the sender's signature (27 characters).");
KX_PROTOCOL_DEFAULT(pairReceiverSigKey, "pairing.receiverSignatureKeyLabel", "CORVEX-PAIR-RECEIVER-SIGKEY",
                    "Pair-verify: label for the AES key of the receiver's signature (27 characters).");
KX_PROTOCOL_DEFAULT(pairReceiverSigIV, "pairing.receiverSignatureIVLabel", "CORVEX-PAIR-RECEIVER-SIG-SALT",
                    "Pair-verify: label for the AES IV of the receiver's signature (29 characters).");
KX_PROTOCOL_DEFAULT(pairSessionKey, "pairing.sessionKeyLabel", "CORVEX-MESSAGES-KEY",
                    "Pair-verify: label of the session cipher key (19 characters).");
KX_PROTOCOL_DEFAULT(pairSessionNonce, "pairing.sessionNonceLabel", "CORVEX-MESSAGES-NONCE",
                    "Pair-verify: label of the session cipher nonce (21 characters).");
KX_PROTOCOL_DEFAULT(srpIdentity, "srp.identity", "corvex-user",
                    "SRP login: the user name I (11 characters).");
KX_PROTOCOL_DEFAULT(srpPassword, "srp.builtInPassword", "Corvex#Pairing1",
                    "SRP login: the built-in password used in password mode 0 (15 characters).");
KX_PROTOCOL_DEFAULT(srpConfirmKey, "srp.confirmationKeyLabel", "CORVEX-SRP-VERIFY-KEY",
                    "SRP login: label of the confirmation key (21 characters).");
KX_PROTOCOL_DEFAULT(srpConfirmNonce, "srp.confirmationNonceLabel", "CORVEX-SRP-VERIFY-SALT",
                    "SRP login: label of the confirmation nonce (22 characters).");
KX_PROTOCOL_DEFAULT(srpSessionKey, "srp.sessionKeyLabel", "CORVEX-SRP-STREAM-CIPHER",
                    "SRP login: label of the session cipher key (24 characters).");
KX_PROTOCOL_DEFAULT(srpSessionNonce, "srp.sessionNonceLabel", "CORVEX-SRP-STREAM-IV-NONCE",
                    "SRP login: label of the session cipher nonce (26 characters).");
// This is the only integer default. Its accessor keeps the low 8 bits, so a stored 0x15C reads as
// 0x5C and -1 reads as 0xFF.
KX_PROTOCOL_DEFAULT(keyFrameMask, "keyFrame.maskByte", int64_t{0x5C},
                    "Key-frame encryption: the byte XORed into every byte of the MD5-made key and IV (0-255).");
// One setting serves all three uses named in the description, so changing it changes all of them
// together.
KX_PROTOCOL_DEFAULT(clientAgent, "corvex.clientAgent", "KXDeskbeam2,1/20.1",
                    "Client agent text of 18 printable ASCII characters: User-Agent of every Corvex request, "
                    "client version of the connect message, key text of the key-frame key.");

namespace kx::pairing {

// Each accessor returns whatever protocolSettingString yields for its key at the time of the call.
std::string senderSignatureKeyLabel() { return protocolSettingString("pairing.senderSignatureKeyLabel"); }
std::string senderSignatureIVLabel() { return protocolSettingString("pairing.senderSignatureIVLabel"); }
std::string receiverSignatureKeyLabel() { return protocolSettingString("pairing.receiverSignatureKeyLabel"); }
std::string receiverSignatureIVLabel() { return protocolSettingString("pairing.receiverSignatureIVLabel"); }
std::string sessionKeyLabel() { return protocolSettingString("pairing.sessionKeyLabel"); }
std::string sessionNonceLabel() { return protocolSettingString("pairing.sessionNonceLabel"); }
std::string srpIdentity() { return protocolSettingString("srp.identity"); }
std::string srpBuiltInPassword() { return protocolSettingString("srp.builtInPassword"); }
std::string srpConfirmationKeyLabel() { return protocolSettingString("srp.confirmationKeyLabel"); }
std::string srpConfirmationNonceLabel() { return protocolSettingString("srp.confirmationNonceLabel"); }
std::string srpSessionKeyLabel() { return protocolSettingString("srp.sessionKeyLabel"); }
std::string srpSessionNonceLabel() { return protocolSettingString("srp.sessionNonceLabel"); }

// integerValue is masked rather than range-checked, so a value outside 0-255 wraps instead of
// failing.
uint8_t keyFrameMaskByte() {
  return static_cast<uint8_t>(protocolSetting("keyFrame.maskByte").integerValue() & 0xFF);
}

}  // namespace kx::pairing

// A global-namespace accessor that reads its setting the same way, through
// kx::protocolSettingString.
std::string kZWCorvexClientAgent() { return kx::protocolSettingString("corvex.clientAgent"); }
