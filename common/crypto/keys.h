// The agent's Ed25519 identity: the key pair files and the connection challenge signature.
//
// Keys are byte strings: the private key is 64 bytes (the 32-byte seed followed by the 32-byte
// public key), the public key 32 bytes. The private key file is one PEM "PRIVATE KEY" block
// (PKCS #8), the public key file one PEM "PUBLIC KEY" block (SubjectPublicKeyInfo).
//
// Thread safety: the functions keep no state and may be called from any thread.
#pragma once

#include <string>

#include "common/base/error.h"

namespace kestrovan {

struct KeyPair {
  std::string private_key;  // 64 bytes
  std::string public_key;   // 32 bytes
};

// Creates a new key pair from the system's secure random source and writes the private key file
// (mode 0600 when created) and then the public key file (0644 when created). Existing files are
// truncated and keep their permission bits. Errors: "failed to generate key pair: %w",
// "failed to marshal private key: %w", "failed to open private key file: %w",
// "failed to encode private key PEM: %w", "failed to marshal public key: %w",
// "failed to open public key file: %w", "failed to encode public key PEM: %w".
Expected<KeyPair> GenerateAndSaveEd25519Keys(const std::string& private_path,
                                             const std::string& public_path);

// Loads the private key from the first PEM block of the file. Errors: the system's read error
// unchanged, "invalid PEM block type or empty file", "failed to parse private key: %w",
// "loaded key is not an Ed25519 private key".
Expected<std::string> LoadPrivateKeyPEM(const std::string& path);

// Base64 (standard alphabet, padded) of the Ed25519 signature of "id:timestamp".
std::string SignChallenge(const std::string& private_key, const std::string& id,
                          const std::string& timestamp);

// Verifies a Base64 signature of message against a 32-byte public key.
bool VerifySignature(const std::string& public_key, const std::string& message,
                     const std::string& signature_b64);

std::string Base64Encode(const std::string& data);
// Returns an error for text that is not padded standard Base64.
Expected<std::string> Base64Decode(const std::string& text);

}  // namespace kestrovan
