#pragma once
// One transaction from the client's framed request to the reply: the request
// record that every thread of the transaction server passes around by value.
// The record's operations are spread over one source file per concern:
//   request.cpp                 construction, copying, kind names, accessors
//   request_envelope.cpp        the request envelope and the key block
//   request_crypto.cpp          the session-key glue (the only file that calls g_crypto)
//   request_card_rules.cpp      card typing, the mod-10 check, line items
//   request_processor_xml.cpp   the processor's XML request

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

// Entry states (m_nState). 0 is a record not yet queued.
inline constexpr int RS_QUEUED = 1;
inline constexpr int RS_SENT = 2;
inline constexpr int RS_CANCELLED = 3;
inline constexpr int RS_TIMED_OUT = 4;
inline constexpr int RS_FAILED = 5;
inline constexpr int RS_NOT_SENT = 6;
inline constexpr int RS_FINISHED = 7;
inline constexpr int RS_RESPONSE_RECEIVED = 8;

// Envelope modes (m_nMode).
inline constexpr int RM_SECURE = 0;  // decrypted, validated, has a kind; replies encrypted
inline constexpr int RM_ABORT = 1;   // cancels the same client's queued entries; never answered
inline constexpr int RM_CLEAR = 2;   // initial; rejected requests; replies in clear

// Transaction kinds (m_nKind). The values are the client protocol's and the
// processor link's; gaps (13, 16, 33, 35, 38, 39) are no kinds.
enum TransactionKind : int {
    KIND_NONE = 0,
    KIND_CREDIT_SALE = 1,
    KIND_CREDIT_RETURN = 2,
    KIND_CREDIT_VOID_SALE = 3,
    KIND_CREDIT_VOID_RETURN = 4,
    KIND_CREDIT_VOICE_AUTH = 5,
    KIND_CREDIT_AUTH_ONLY = 6,
    KIND_CREDIT_PRE_AUTH = 7,
    KIND_CREDIT_SETTLE = 8,   // PreAuthCapture without fleet or line-item data
    KIND_CREDIT_CAPTURE = 9,  // PreAuthCapture with fleet or line-item data
    KIND_DEBIT_SALE = 10,
    KIND_DEBIT_RETURN = 11,
    KIND_DEBIT_PRE_AUTH = 12,
    KIND_DEBIT_CAPTURE = 14,
    KIND_BATCH_SUMMARY = 15,
    KIND_BATCH_CLOSE = 17,
    KIND_EBT_FOODSTAMP_SALE = 30,
    KIND_EBT_FOODSTAMP_RETURN = 31,
    KIND_EBT_CASH_SALE = 32,
    KIND_EBT_FOODSTAMP_VOUCHER = 34,
    KIND_EBT_FOODSTAMP_BALANCE = 36,
    KIND_EBT_CASH_BALANCE = 37,
    KIND_CHECK_PERSONAL = 40,
    KIND_CHECK_COMPANY = 41,
    KIND_REVERSAL = 50,
    KIND_SERVER_VERSION = 100,
};

// Kind names that are not client TranCode values.
inline constexpr char KIND_NAME_INVALID[] = "INVALID";
inline constexpr char KIND_NAME_REVERSAL[] = "Reversal";

// Tender classes (m_nTenderClass), set when the processor request is built.
inline constexpr int TENDER_CREDIT = 0;  // credit and check
inline constexpr int TENDER_DEBIT = 1;
inline constexpr int TENDER_EBT = 3;
inline constexpr int TENDER_BATCH = 5;

// A text of the card that a record holds: its whole buffer is wiped before
// the buffer is freed or written over by another value, so no record, copy
// or snapshot leaves the card behind in memory. Used as the text it is.
class CCardText : public std::string {
public:
    CCardText() = default;
    CCardText(const CCardText& other) : std::string(other) {}
    CCardText(CCardText&& other) noexcept : std::string(std::move(other)) {}
    explicit CCardText(const std::string& text) : std::string(text) {}
    ~CCardText() { Wipe(); }

    CCardText& operator=(const CCardText& other) { return *this = static_cast<const std::string&>(other); }
    CCardText& operator=(CCardText&& other) noexcept { return *this = static_cast<std::string&&>(other); }
    CCardText& operator=(const std::string& text);
    // Takes the text's buffer as it is: no copy of it is left behind.
    CCardText& operator=(std::string&& text) noexcept;
    CCardText& operator=(const char* text) { return *this = std::string(text); }

    // Zeroes the buffer to its capacity (what a longer value before left
    // behind the text too) and leaves the text empty; the buffer is kept.
    void Wipe() noexcept;
};

// The client's key=value payload while it is parsed; keys compared exactly.
using CPayloadMap = std::map<std::string, std::string>;

// One line item of a fleet purchase, as the client sent it.
struct CLineItem {
    std::string m_strItemCode;
    std::string m_strQuantity;
    std::string m_strUnitCost;
};

inline constexpr int LINE_ITEM_COUNT = 5;

class CRequest {
public:
    CRequest();
    // Member-wise, so a copy carries every field of every group and a
    // record assigned to itself stays as it was.
    CRequest(const CRequest& other) = default;
    CRequest& operator=(const CRequest& other) = default;
    virtual ~CRequest();

    // --- Kinds, accessors (request.cpp) ---
    static std::string KindName(int kind);
    // Empties the processor exchange and reply group, for a record that is to
    // be sent anew (a reversal, a voice authorisation's settlement).
    void EmptyReplyGroup();
    std::string GetReply() const { return m_strReply; }

    // --- Envelope and session key (request_envelope.cpp, request_crypto.cpp) ---
    // Decodes m_strRequestText: user trace data, mode, key block, and for an
    // encrypted request the decrypted payload.
    void DecodeEnvelope();
    // Everything of DecodeEnvelope short of the decryption: true when the
    // record is an encrypted request whose hexadecimal payload is in
    // payloadHex, waiting to be decrypted.
    bool DecodeEnvelopeText(std::string& payloadHex);
    // Where a key block stood before it was cut: its 0x11 and its 0x12.
    struct CKeyBlockPlace {
        size_t open;
        size_t close;
    };
    // Cuts the first 0x11, the key block and the next 0x12 out of the text;
    // the block goes to m_strKeyBlock. Nothing (and an empty m_strKeyBlock)
    // without both marks.
    std::optional<CKeyBlockPlace> ExtractKeyBlock(std::string& text);
    bool DecryptRequest(const std::string& payloadHex, std::string& plainOut);
    bool EncryptResponse(std::string& hexOut, const std::string& plainText);

    // --- Card and item rules (request_card_rules.cpp) ---
    static std::string CardTypeFromPan(const std::string& account);
    static bool CheckDigitValid(const std::string& account);
    bool ValidateLineItems(const CPayloadMap& fields);

    // --- Processor request (request_processor_xml.cpp) ---
    // Replaces m_strProcessorRequest with the document for m_nKind; false,
    // with nothing changed, for a kind the processor is never sent.
    // Each kind's body is a row of one table: its parts in order and its
    // tender class.
    bool BuildProcessorRequest();
    // The credit sale's body under m_nKind's kind element.
    bool BuildCreditSale();
    // BuildProcessorRequest for the two batch kinds only.
    bool BuildBatchRequest();
    std::string BuildFleetInfo() const;
    std::string BuildPetroleumInfo() const;

    // ===== Parsing, replies and error replies =====
    // (request_entry.cpp, request_parse.cpp, request_reply.cpp,
    //  request_finish.cpp, request_error_reply.cpp)

    // The session's entry: keeps the text, decodes the envelope (decrypting an
    // encrypted request) and parses what was accepted. A null text counts as
    // an empty one.
    CRequest& SetRequest(const char* text);
    // Parses an RM_SECURE record; a record left without a kind goes to RM_CLEAR.
    void ParseIfAccepted();
    void ParseRequest();
    bool ParseAdmin(const CPayloadMap& fields);
    bool ParseCredit(const CPayloadMap& fields);
    bool ParseDebit(const CPayloadMap& fields);
    bool ParseEBT(const CPayloadMap& fields);
    bool ParseCheck(const CPayloadMap& fields);
    // Whole cents as the digits of the amount: '.', '-' and '+' removed.
    static std::string NormalizeAmount(const std::string& amount);

    // Reads the processor's answer into the record and builds the framed
    // client reply into m_strReply.
    void ProcessProcessorResponse();
    // Everything of ProcessProcessorResponse short of the final framing: true
    // when the reply is still to be finished; false when the answer held no
    // result and the clear 4001 reply is already in m_strReply.
    bool ApplyProcessorResponse();
    std::string BuildRStream();
    std::string BuildTranResponse();
    std::string BuildBatchResponse() const;
    // Frames the reply by m_nMode into m_strReply and returns a copy of it.
    std::string FinishResponse(const std::string& document);
    // The clear branch of FinishResponse: document framed as a clear body.
    std::string FinishClearResponse(const std::string& document);
    // The clear error reply for m_nResultCode, framed into m_strReply.
    std::string SendErrorResponse();
    // SendErrorResponse for an entry that ended without the processor's
    // answer, under the code its state stands for: 1010 cancelled, 1007
    // timed out, 4003 failed; any other state (RS_NOT_SENT with the 4024 or
    // 4027 of the processing thread) keeps the code it has.
    std::string SendStateErrorResponse();
    // A request or reply text of this record as the log may show it: card,
    // PIN block and key serial fields masked, the control bytes of the
    // client's values written out, and for a record made from a message cut
    // at the size limit its echoed trace text left out.
    std::string LoggableText(const std::string& text) const;
    // A request kept out of the log: one whose parsed TStream value (the
    // last TStream field's) is exactly "Vornic", which the parse refuses
    // with 100221. Any other request is logged, whatever its fields hold.
    bool IsKeptOutOfLog() const;
    // ===== end of parsing, replies and error replies =====

    // Envelope and control.
    std::string m_strKeyBlock;
    std::string m_strTStream;
    std::string m_strUserTraceData;
    CCardText m_strRequestText;  // after decryption, the clear payload
    // Made from a message that the size limit cut, or from the rest after
    // such a cut: its text may hold any part of a key block, an encrypted
    // body or a card field, so the log shows none of it.
    bool m_bFromCutMessage = false;
    std::string m_strReply;
    int m_nResultCode;
    int m_nKind;
    std::string m_strTranCode;
    int m_nTenderClass;
    int m_nState;
    int m_nMode;

    // Transaction references.
    std::string m_strAuthCode;
    std::string m_strRefNo;
    std::string m_strInvoiceNo;
    std::string m_strVoucherNo;
    std::string m_strRequester;

    // Card and check data.
    CCardText m_strAccount;
    CCardText m_strExpDate;
    CCardText m_strCardDataXml;  // the track, or the keyed account and expiry
    std::string m_strCardType;
    std::string m_strRoutingNo;
    std::string m_strSequenceNo;
    CCardText m_strPINBlock;
    CCardText m_strDervdKey;
    std::string m_strAddress;
    std::string m_strZip;
    CCardText m_strCVVData;

    // Merchant.
    std::string m_strMerchantID;

    // Amounts (whole cents as decimal digits, empty when not given) and flags.
    std::string m_strTotalAmount;
    std::string m_strCashBack;
    std::string m_strGratuity;
    std::string m_strPurchase;
    std::string m_strTax;
    std::string m_strOriginalAmount;
    bool m_bSwiped;
    bool m_bHasAvsData;
    bool m_bHasCvv;
    bool m_bHasTax;

    // Operator and terminal.
    std::string m_strOperatorID;
    std::string m_strMemo;
    std::string m_strTerminalID;

    // Processor exchange and reply.
    bool m_bApproved;
    bool m_bCaptured;
    bool m_bBatchOk;
    CCardText m_strProcessorRequest;
    CCardText m_strProcessorResponse;
    std::string m_strApprovalNumber;
    std::string m_strTransactionID;
    std::string m_strErrorText;
    std::string m_strResultMessage;
    std::string m_strCVVResult;
    std::string m_strAVSResult;
    std::string m_strBalance;
    std::string m_strBatchMessage;
    std::string m_strNetBatchTotal;

    // Fleet and line items.
    std::string m_strDriverNumber;
    std::string m_strVehicleNumber;
    std::string m_strOdometerReading;
    CCardText m_strFleetPINBlock;
    CCardText m_strFleetDervdKey;
    std::array<CLineItem, LINE_ITEM_COUNT> m_items;

    // Table bookkeeping.
    int m_nEntryId;
    int m_nReversalAttempts;
    // An entry the reversal worker keeps for the next start: its record in
    // the pending-reversal journal (0: none). A failure that never reached
    // the processor is retried after a pause that grows with each such
    // failure in a row; the retry is not taken in before m_nNotBeforeMs of
    // the reversal clock.
    std::uint32_t m_nJournalId = 0;
    int m_nUnreachedTries = 0;
    std::int64_t m_nNotBeforeMs = 0;
};
