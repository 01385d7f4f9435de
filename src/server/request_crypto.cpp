// The record's glue to the crypto service. Kept apart so that code which
// never decrypts a request does not need the service to link.
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/crypto_service.h"
#include "server/request.h"
#include "server/result_codes.h"

namespace {

// The key block's hexadecimal text as the key blob; false for an empty block
// or one of odd length, which no blob can be.
bool KeyBlobFromBlock(const std::string& block, std::vector<std::uint8_t>& blob) {
    if (block.empty() || block.size() % 2 != 0) return false;
    const CHexConverter hex;
    blob.resize(block.size() / 2);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = hex.HexPairToByte(block[2 * i], block[2 * i + 1]);
    return true;
}

}  // namespace

void CRequest::DecodeEnvelope() {
    std::string payloadHex;
    if (!DecodeEnvelopeText(payloadHex)) return;
    std::string plain;
    if (!DecryptRequest(payloadHex, plain)) {
        // A broken key block and a payload that does not decrypt look alike
        // to the client on purpose.
        m_nMode = RM_CLEAR;
        m_nResultCode = RESULT_BAD_KEY_OR_PAYLOAD;
        return;
    }
    // Moved, so the clear payload has one buffer, the record's, which it wipes.
    m_strRequestText = std::move(plain);
}

bool CRequest::DecryptRequest(const std::string& payloadHex, std::string& plainOut) {
    std::vector<std::uint8_t> blob;
    if (!KeyBlobFromBlock(m_strKeyBlock, blob)) return false;
    return g_crypto.DecryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()), payloadHex, plainOut);
}

bool CRequest::EncryptResponse(std::string& hexOut, const std::string& plainText) {
    std::vector<std::uint8_t> blob;
    if (!KeyBlobFromBlock(m_strKeyBlock, blob)) return false;
    return g_crypto.EncryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()), hexOut, plainText);
}
