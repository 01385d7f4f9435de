// The clear payload of an accepted envelope: parsed and validated rule by
// rule, the processor document built from the record, an answer read, and
// the client's reply document built; or the clear error reply of the rule
// that refused it. No decryption: every mutation reaches the parse.
//
// The first byte chooses the processor's answer (approval, decline, no
// result code, batch); the rest is the payload.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "server/request.h"

namespace {

const char* const kAnswers[] = {
    nullptr,  // the full approval
    "<Response><ResponseCode>5</ResponseCode><ResultMessage>DECLINED\r\n</ResultMessage></Response>",
    "<Response><ResultMessage>no result code</ResultMessage></Response>",
    "<Response><ResponseCode>0</ResponseCode><ResultMessage>OK</ResultMessage>"
    "<ProcessedAmount>1000.00</ProcessedAmount></Response>",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    CRequest request;
    request.m_strRequestText = AsCText(data + 1, size - 1);
    request.m_strUserTraceData = "TRACE";
    request.m_nMode = RM_SECURE;
    request.ParseIfAccepted();
    if (request.m_nMode != RM_SECURE) {
        FuzzCheck(request.m_nKind == KIND_NONE, "a refused payload has no kind");
        CheckReplyFrame(request.SendErrorResponse());
        return 0;
    }
    FuzzCheck(request.m_nKind != KIND_NONE, "an accepted payload has a kind");
    for (const std::string* amount : {&request.m_strTotalAmount, &request.m_strPurchase, &request.m_strCashBack,
                                      &request.m_strGratuity, &request.m_strTax})
        FuzzCheck(amount->find_first_not_of("0123456789") == std::string::npos,
                  "an accepted amount is whole cents in digits", *amount);
    if (request.m_nKind == KIND_SERVER_VERSION) return 0;  // answered by the session itself

    FuzzCheck(request.BuildProcessorRequest(), "an accepted payload has a processor document",
              request.m_strRequestText);
    CheckTagsNest(request.m_strProcessorRequest, "the processor document nests");

    const char* answer = kAnswers[data[0] % (sizeof kAnswers / sizeof kAnswers[0])];
    request.m_strProcessorResponse = answer == nullptr ? ApprovalAnswer() : answer;
    if (!request.ApplyProcessorResponse()) {
        FuzzCheck(request.m_nMode == RM_CLEAR, "an answer without a result is refused in clear");
        CheckReplyFrame(request.GetReply());
        return 0;
    }
    const std::string document = request.BuildRStream();
    CheckReplyDocument(document);
    CheckAccountNotShown(request, document);
    return 0;
}
