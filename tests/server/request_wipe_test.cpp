// A request record leaves no card in memory: the buffer of each of its card
// texts holds none of the card once the record is destroyed, assigned over,
// or was a table snapshot that the next snapshot replaced. The buffer is read
// back through /proc/self/mem, which shows a freed one as the allocator
// left it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "server/request.h"
#include "server/transaction_table.h"

namespace {

// Long enough to live outside the record, and more than the allocator's own
// bookkeeping (the first bytes of a freed block) can cover.
const std::string kCardRun = "4111111111111111";
const std::string kCard = kCardRun + kCardRun + kCardRun + kCardRun + kCardRun + kCardRun;

// Where a card text's buffer was, once the record that held the card has
// been dealt with.
struct CPlace {
    const char* at = nullptr;
    std::size_t length = 0;
};

CPlace PlaceOf(const std::string& text) { return {text.data(), text.size()}; }

// Read into a buffer that exists before the block is freed, so the read
// cannot be handed the same block back.
using CBytes = std::array<char, 256>;
bool ReadMemory(const CPlace& place, CBytes& bytes) {
    if (place.length > bytes.size()) return false;
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::pread(fd, bytes.data(), place.length, reinterpret_cast<off_t>(place.at));
    ::close(fd);
    return n == static_cast<ssize_t>(place.length);
}

using CField = CCardText CRequest::*;

struct CFieldCase {
    const char* name;
    CField field;
};

// What happens to a record that holds the card in `field`; the answer is
// where the card was.
struct CEventCase {
    const char* name;
    std::function<CPlace(CField)> event;
};

CPlace Destroyed(CField field) {
    auto record = std::make_unique<CRequest>();
    (*record).*field = kCard;
    const CPlace place = PlaceOf((*record).*field);
    record.reset();
    return place;
}

// Assigned over by a record whose value fits the buffer (which is kept), or
// needs a larger one (the old one is freed).
CPlace AssignedOver(CField field, const std::string& value) {
    CRequest record;
    record.*field = kCard;
    const CPlace place = PlaceOf(record.*field);
    CRequest other;
    other.*field = value;
    record = other;
    return place;
}

CPlace ASnapshotTakenAgain(CField field) {
    CTransactionTable table;
    CRequest record;
    record.*field = kCard;
    table.Add(record);
    const std::vector<std::uint32_t> ids{static_cast<std::uint32_t>(record.m_nEntryId)};
    CRequestList snapshot;
    table.SnapshotByIds(ids, snapshot);
    const CPlace place = PlaceOf(snapshot.front().*field);
    CRequest later = record;
    later.*field = "x";
    table.UpdateById(record.m_nEntryId, later);
    table.SnapshotByIds(ids, snapshot);
    return place;
}

class RequestWipeTest : public ::testing::TestWithParam<std::tuple<CFieldCase, CEventCase>> {};

}  // namespace

TEST_P(RequestWipeTest, TheCardTextsBufferHoldsNoneOfTheCardAfterwards) {
    const auto& [fieldCase, eventCase] = GetParam();
    CBytes bytes{};
    const CPlace place = eventCase.event(fieldCase.field);
    ASSERT_TRUE(ReadMemory(place, bytes));
    const std::string left(bytes.data(), place.length);
    EXPECT_EQ(left.find(kCardRun), std::string::npos) << left;
}

INSTANTIATE_TEST_SUITE_P(
    CardTexts, RequestWipeTest,
    ::testing::Combine(
        ::testing::Values(CFieldCase{"Account", &CRequest::m_strAccount}, CFieldCase{"Expiry", &CRequest::m_strExpDate},
                          CFieldCase{"Track", &CRequest::m_strCardDataXml},
                          CFieldCase{"PinBlock", &CRequest::m_strPINBlock},
                          CFieldCase{"KeySerial", &CRequest::m_strDervdKey},
                          CFieldCase{"CardCode", &CRequest::m_strCVVData},
                          CFieldCase{"FleetPinBlock", &CRequest::m_strFleetPINBlock},
                          CFieldCase{"FleetKeySerial", &CRequest::m_strFleetDervdKey},
                          CFieldCase{"ClearPayload", &CRequest::m_strRequestText},
                          CFieldCase{"ProcessorDocument", &CRequest::m_strProcessorRequest},
                          CFieldCase{"ProcessorAnswer", &CRequest::m_strProcessorResponse}),
        ::testing::Values(CEventCase{"Destroyed", Destroyed},
                          CEventCase{"AssignedOverByAShorterValue",
                                     [](CField field) { return AssignedOver(field, "x"); }},
                          CEventCase{"AssignedOverByALongerValue",
                                     [](CField field) { return AssignedOver(field, kCard + kCard); }},
                          CEventCase{"ASnapshotTakenAgain", ASnapshotTakenAgain})),
    [](const ::testing::TestParamInfo<RequestWipeTest::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

TEST(CardText, IsUsedAsTheTextItHoldsAndWipingLeavesItEmpty) {
    CRequest record;
    record.m_strAccount = kCard;
    const std::string& text = record.m_strAccount;
    EXPECT_EQ(text, kCard);
    const CPlace place = PlaceOf(record.m_strAccount);
    record.m_strAccount.Wipe();
    EXPECT_TRUE(record.m_strAccount.empty());
    CBytes bytes{};
    ASSERT_TRUE(ReadMemory(place, bytes));
    EXPECT_EQ(std::string(bytes.data(), place.length), std::string(place.length, '\0'));
}
