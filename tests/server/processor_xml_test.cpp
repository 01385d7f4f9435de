/*
 * Checks the XML documents that CRequest builds for the processor, largely by comparing whole
 * texts, so that element order and left-out elements count too. The store's identity in the
 * document head comes from the process-wide g_configStore, so the fixture writes a settings file
 * into a temporary directory and loads it before each test. Many tests fill a record through
 * SwipedSale or Everything, run a builder, and then read m_strProcessorRequest and m_nTenderClass.
 * Parameterised suites go through the request kinds, the envelope around a body and the escaping
 * of single values.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <ostream>
#include <string>

#include "foundation/config_store.h"
#include "foundation/files.h"
#include "server/processor_xml.h"
#include "server/request.h"
#include "support/temp_dir.h"

namespace {

// The opening tag for the settings that SetUp stores. The store id and key here must match the
// ones there, or every expected document is wrong.
constexpr char kHead[] = R"(<Request StoreID="STORE1" StoreKey="Key9" ApplicationID="Quorlan VH 3.12">)";

// The whole document around a body: the head, the kind element, the tail.
std::string Doc(const std::string& kindElement, const std::string& body) {
    // The brackets make the middle part a std::string first; a char array and a literal could not
    // be added to each other.
    return kHead + ("<" + kindElement + ">") + body + "</" + kindElement + "></Request>";
}

// The card-data fragments as validation leaves them in the record.
const std::string kTrack2Xml = "<Track2>4111111111111111=2512101</Track2>";
// Stands for a card typed in by hand: number, month and year as separate elements, in place of the
// single Track2 element of a swiped card.
const std::string kKeyedXml =
    "<AccountNumber>4111111111111111</AccountNumber><ExpirationMonth>12</ExpirationMonth>"
    "<ExpirationYear>25</ExpirationYear>";

// The process-wide settings that every build reads, in a directory of the
// suite's own.
class ProcessorXmlTest : public ::testing::Test {
protected:
    // gtest runs this once per suite, and each class derived from this fixture is a suite of its
    // own. Every one of them therefore gets a new directory and points the variable at it.
    static void SetUpTestSuite() {
        s_dir = std::make_unique<CTempDir>();
        // The variable has to be set before the first LoadConfiguration, and the 1 replaces a
        // value that the environment or an earlier suite left in it.
        setenv(CONFIG_DIR_VARIABLE, s_dir->Path().c_str(), 1);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    // Stored again before each test, so a test that changes the settings does not affect the next
    // one.
    void SetUp() override { StoreSettings("STORE1", "Key9"); }

    static void StoreSettings(const std::string& storeId, const std::string& storeKey) {
        // The settings are one line of fields separated by semicolons, with the store id fourth
        // and the key fifth. Neither argument may therefore contain a semicolon.
        WriteFileText(s_dir->File(PARAMETERS_FILE_NAME),
                      "2;8;host.example;" + storeId + ";" + storeKey + ";N;;N;N;Partner;");
        // Writing the file changes nothing for the builders until it is loaded into g_configStore.
        g_configStore.LoadConfiguration();
    }

    // A swiped sale with nothing optional: the record most requests start from.
    static CRequest SwipedSale() {
        CRequest r;
        r.m_nKind = KIND_CREDIT_SALE;
        r.m_strCardDataXml = kTrack2Xml;
        r.m_strTerminalID = "07";
        r.m_strInvoiceNo = "INV000000123";
        r.m_strOperatorID = "CASH01";
        // Amounts are digits without a decimal point, the last two being the cents: 1150 is
        // written to the document as 11.50.
        r.m_strTotalAmount = "1150";
        r.m_strRefNo = "REF000000456";
        return r;
    }

    // Every optional part given, so a body that leaves one out shows it.
    static CRequest Everything(int kind) {
        CRequest r = SwipedSale();
        r.m_nKind = kind;
        // Replaces the track of the swiped sale with keyed card data, so the two forms of card
        // data never occur together.
        r.m_strCardDataXml = kKeyedXml;
        r.m_bHasAvsData = true;
        r.m_strAddress = "12 Main";
        r.m_strZip = "30301";
        r.m_bHasCvv = true;
        // Exactly four digits, so the cut to the last four does not show here; another test covers
        // longer values.
        r.m_strCVVData = "1234";
        r.m_bHasTax = true;
        // Becomes 0.95 in the document; the leading zero of the record is not doubled.
        r.m_strTax = "095";
        r.m_strAuthCode = "AUTH42";
        r.m_strOriginalAmount = "2500";
        r.m_strCashBack = "500";
        r.m_strPINBlock = "0123456789ABCDEF";
        r.m_strDervdKey = "FFFF9876543210E00001";
        r.m_strVoucherNo = "V778";
        r.m_strDriverNumber = "D1";
        // One item is enough to make the petroleum block appear in the bodies that carry it.
        r.m_items[0] = {"UNL", "10.000", "3.199"};
        return r;
    }

    static std::unique_ptr<CTempDir> s_dir;
};

// A static data member that is only declared in its class needs this one definition outside it.
std::unique_ptr<CTempDir> ProcessorXmlTest::s_dir;

const std::string kAvs = "<BillingAddress>12 Main</BillingAddress><BillingPostalCode>30301</BillingPostalCode>";
// The elements most bodies share, in their fixed order. ReferenceNumber carries the invoice number
// and not m_strRefNo, which goes out as the transaction id of a void or a settlement.
const std::string kTermToAmount =
    "<TerminalID>07</TerminalID><ReferenceNumber>INV000000123</ReferenceNumber><CashierNumber>CASH01</CashierNumber>"
    "<TransactionAmount>11.50</TransactionAmount>";
const std::string kTax = "<SalesTaxAmount>0.95</SalesTaxAmount>";
const std::string kFleet = "<FleetInfo><DriverNumber>D1</DriverNumber></FleetInfo>";
const std::string kPetroleum =
    "<PetroleumInfo><PetroleumItems><LineItem><ItemCode>UNL</ItemCode><ItemQuantity>10.000</ItemQuantity>"
    "<ItemUnitCost>3.199</ItemUnitCost></LineItem></PetroleumItems></PetroleumInfo>";
// The key serial number comes from m_strDervdKey. Debit and benefit bodies place this pair
// directly after the card data.
const std::string kPin = "<PINData>0123456789ABCDEF</PINData><KeySerialNumber>FFFF9876543210E00001</KeySerialNumber>";

}  // namespace

TEST_F(ProcessorXmlTest, ASwipedSaleIsTheEnvelopeTrackAndTheFourCommonElementsWithNothingBetweenTags) {
    CRequest r = SwipedSale();
    EXPECT_TRUE(r.BuildProcessorRequest());
    // Written out in full rather than through the helpers, so that a mistake in Doc or the shared
    // fragments cannot hide an error in the document.
    EXPECT_EQ(r.m_strProcessorRequest,
              "<Request StoreID=\"STORE1\" StoreKey=\"Key9\" ApplicationID=\"Quorlan VH 3.12\"><CreditCardCharge>"
              "<Track2>4111111111111111=2512101</Track2><TerminalID>07</TerminalID>"
              "<ReferenceNumber>INV000000123</ReferenceNumber><CashierNumber>CASH01</CashierNumber>"
              "<TransactionAmount>11.50</TransactionAmount></CreditCardCharge></Request>");
    EXPECT_EQ(r.m_nTenderClass, TENDER_CREDIT);
}

struct BodyCase {
    const char* name;
    int kind;
    std::string expected;
    int tenderClass;
};
// Without this gtest would describe a failed case by the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }


// Joins the settings of the fixture with a parameter of its own type, which gtest needs to run the
// body test once for each case.
class BodyBuilderTest : public ProcessorXmlTest, public ::testing::WithParamInterface<BodyCase> {};

// Each body from a record that has every optional part, so the case shows
// what the body takes and, by its absence, what it leaves out.
TEST_P(BodyBuilderTest, WritesTheKindsElementsInOrder) {
    CRequest r = Everything(GetParam().kind);
    // No case expects -1, so the check below fails if the builder leaves the class alone, even
    // where the expected class is 0.
    r.m_nTenderClass = -1;
    EXPECT_TRUE(r.BuildProcessorRequest());
    EXPECT_EQ(r.m_strProcessorRequest, GetParam().expected);
    EXPECT_EQ(r.m_nTenderClass, GetParam().tenderClass);
}

// Credit bodies put the card data before the terminal, while debit and benefit bodies put it after
// the amount. A credit return has neither address nor verification value, a capture has no
// verification value, and a settlement sends no card data at all. The tender class follows the
// group: 0 for credit, 1 for debit, 3 for food stamp and cash benefit, 5 for batch totals. Kinds
// 15 and 17 differ only in the activity period they ask for.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BodyBuilderTest,
    ::testing::Values(
        BodyCase{"CreditSale", 1,
                 Doc("CreditCardCharge", kAvs + kKeyedXml + "<CardVerificationValue>1234</CardVerificationValue>" +
                                             kTermToAmount + kTax + kFleet + kPetroleum),
                 0},
        BodyCase{"CreditReturn", 2, Doc("CreditCardCredit", kKeyedXml + kTermToAmount + kTax + kFleet), 0},
        BodyCase{"VoidSale", 3, Doc("VoidTransaction", "<TransactionID>REF000000456</TransactionID>"), 0},
        BodyCase{"VoidReturn", 4, Doc("VoidTransaction", "<TransactionID>REF000000456</TransactionID>"), 0},
        BodyCase{"VoiceAuth", 5,
                 Doc("CreditCardVoiceAuthorize", kAvs + kKeyedXml +
                                                     "<CardVerificationValue>1234</CardVerificationValue>" +
                                                     kTermToAmount + kTax +
                                                     "<AuthorizationNumber>AUTH42</AuthorizationNumber>"),
                 0},
        BodyCase{"AuthOnly", 6,
                 Doc("CreditCardAuthorize", kAvs + kKeyedXml + "<CardVerificationValue>1234</CardVerificationValue>" +
                                                kTermToAmount + kTax + kFleet),
                 0},
        BodyCase{"PreAuth", 7,
                 Doc("CreditCardAuthorize", kAvs + kKeyedXml + "<CardVerificationValue>1234</CardVerificationValue>" +
                                                kTermToAmount + kTax + kFleet),
                 0},
        BodyCase{"Settle", 8,
                 Doc("CreditCardSettle",
                     "<ReferenceNumber>INV000000123</ReferenceNumber><CashierNumber>CASH01</CashierNumber>"
                     "<TransactionAmount>11.50</TransactionAmount>" +
                         kTax +
                         "<OriginalTransactionID>REF000000456</OriginalTransactionID>"
                         "<OriginalTransactionAmount>25.00</OriginalTransactionAmount>"),
                 0},
        BodyCase{"Capture", 9,
                 Doc("CreditCardCapture", kAvs + kKeyedXml + kTermToAmount + kTax + kFleet + kPetroleum +
                                              "<AuthorizationNumber>AUTH42</AuthorizationNumber>"),
                 0},
        BodyCase{"DebitSale", 10,
                 Doc("DebitCardCharge",
                     kTermToAmount + "<CashBackAmount>5.00</CashBackAmount>" + kKeyedXml + kPin + kPetroleum),
                 1},
        BodyCase{"DebitReturn", 11, Doc("DebitCardCredit", kTermToAmount + kKeyedXml + kPin), 1},
        BodyCase{"DebitPreAuth", 12, Doc("DebitCardAuthorize", kTermToAmount + kKeyedXml + kPin), 1},
        BodyCase{"DebitCapture", 14,
                 Doc("DebitCardCapture", kTermToAmount + kKeyedXml + kPin +
                                             "<AuthorizationNumber>AUTH42</AuthorizationNumber>" + kPetroleum),
                 1},
        BodyCase{"BatchSummary", 15,
                 Doc("GetProcessorTotals", "<ActivityPeriod>CurrentActivityPeriod</ActivityPeriod>"), 5},
        BodyCase{"BatchClose", 17, Doc("GetProcessorTotals", "<ActivityPeriod>ForceCutoff</ActivityPeriod>"), 5},
        BodyCase{"FoodstampSale", 30,
                 Doc("FoodStampCharge", kTermToAmount + "<CashBackAmount>5.00</CashBackAmount>" + kKeyedXml + kPin), 3},
        BodyCase{"FoodstampReturn", 31, Doc("FoodStampCredit", kTermToAmount + kKeyedXml + kPin), 3},
        BodyCase{"CashBenefitSale", 32,
                 Doc("CashBenefitCharge", kTermToAmount + "<CashBackAmount>5.00</CashBackAmount>" + kKeyedXml + kPin),
                 3},
        BodyCase{"Voucher", 34,
                 Doc("FoodStampVoucher", kTermToAmount + "<CashBackAmount>5.00</CashBackAmount>" + kKeyedXml +
                                             "<ApprovalNumber>AUTH42</ApprovalNumber><VoucherNumber>V778</VoucherNumber>"),
                 3},
        BodyCase{"FoodstampBalance", 36,
                 Doc("BenefitsBalanceInquiry",
                     "<TerminalID>07</TerminalID><CashierNumber>CASH01</CashierNumber>" + kKeyedXml + kPin),
                 3},
        BodyCase{"CashBalance", 37,
                 Doc("BenefitsBalanceInquiry",
                     "<TerminalID>07</TerminalID><CashierNumber>CASH01</CashierNumber>" + kKeyedXml + kPin),
                 3}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessorXmlTest, AKeyedCheckSendsItsThreeNumbersAndAReadCheckOneMicrLine) {
    CRequest r = SwipedSale();
    r.m_nKind = KIND_CHECK_PERSONAL;
    // A check has no card, so the fragment left by the swiped sale is removed.
    r.m_strCardDataXml.clear();
    r.m_strRoutingNo = "021000021";
    r.m_strAccount = "12345678";
    r.m_strSequenceNo = "000101";
    r.m_nTenderClass = -1;
    EXPECT_TRUE(r.BuildProcessorRequest());
    // The keyed form sends the account first, then the routing number, and the sequence number as
    // CheckNumber.
    EXPECT_EQ(r.m_strProcessorRequest,
              Doc("STARChek", kTermToAmount +
                                  "<AccountNumber>12345678</AccountNumber><RoutingNumber>021000021</RoutingNumber>"
                                  "<CheckNumber>000101</CheckNumber>"));
    // Checks have no tender class of their own and count as credit.
    EXPECT_EQ(r.m_nTenderClass, TENDER_CREDIT);

    r.m_nKind = KIND_CHECK_COMPANY;
    r.m_bSwiped = true;
    EXPECT_TRUE(r.BuildProcessorRequest());
    // With m_bSwiped set, the same three numbers form one line: routing number, the letter T,
    // account, the letter A, sequence number. Their order differs from the keyed form, which
    // starts with the account.
    EXPECT_EQ(r.m_strProcessorRequest, Doc("STARChek", kTermToAmount + "<MICR>021000021T12345678A000101</MICR>"));
}

TEST_F(ProcessorXmlTest, TheAvsBlockFollowsTheFlagAndTakesOnlyWhatIsGiven) {
    CRequest r = SwipedSale();
    r.m_strAddress = "12 Main";
    r.m_strZip = "30301";
    EXPECT_TRUE(r.BuildCreditSale());  // flag clear: an empty Zip was given
    // Address and zip are both filled, yet neither is sent: the flag decides, not the contents of
    // the fields.
    EXPECT_EQ(r.m_strProcessorRequest, Doc("CreditCardCharge", kTrack2Xml + kTermToAmount));

    r.m_bHasAvsData = true;
    r.m_strAddress.clear();
    EXPECT_TRUE(r.BuildCreditSale());
    // With the flag set, an empty address leaves its element out altogether instead of sending an
    // empty one.
    EXPECT_EQ(r.m_strProcessorRequest,
              Doc("CreditCardCharge", "<BillingPostalCode>30301</BillingPostalCode>" + kTrack2Xml + kTermToAmount));
}

TEST_F(ProcessorXmlTest, TheCvvSendsItsLastFourAndTaxNeedsItsFlag) {
    CRequest r = SwipedSale();
    r.m_bHasCvv = true;
    // Five digits go in and the last four, 8765, come out; the first digit is the one dropped.
    r.m_strCVVData = "98765";
    r.m_strTax = "100";  // Tax given without CustomerCode: flag clear
    EXPECT_TRUE(r.BuildCreditSale());
    // The tax of 100 would have been sent as 1.00, but without m_bHasTax the element is absent.
    EXPECT_EQ(r.m_strProcessorRequest,
              Doc("CreditCardCharge",
                  kTrack2Xml + "<CardVerificationValue>8765</CardVerificationValue>" + kTermToAmount));
}

TEST_F(ProcessorXmlTest, EmptyValuesLeaveTheirElementsOutAndAnEmptyAmountIsZero) {
    // Nothing but the kind is set, so each text field of the record is empty.
    CRequest r;
    r.m_nKind = KIND_CREDIT_SETTLE;
    EXPECT_TRUE(r.BuildProcessorRequest());
    // Reference number, cashier and original transaction id vanish, while both amounts are still
    // written, as 0.00. An amount element can therefore be relied on even for an empty record.
    EXPECT_EQ(r.m_strProcessorRequest,
              Doc("CreditCardSettle",
                  "<TransactionAmount>0.00</TransactionAmount><OriginalTransactionAmount>0.00</OriginalTransactionAmount>"));
}

struct CashBackCase {
    const char* name;
    int kind;
    std::string cashBack;
    bool sent;
};
void PrintTo(const CashBackCase& c, std::ostream* os) { *os << c.name; }


class CashBackTest : public ProcessorXmlTest, public ::testing::WithParamInterface<CashBackCase> {};

// Two conditions must hold together: the kind takes cash back, and the amount is above zero. Only
// the presence of the element is tested here; its text and place are checked with the whole
// bodies.
TEST_P(CashBackTest, IsSentOnlyForItsKindsAndAboveZero) {
    CRequest r = SwipedSale();
    r.m_nKind = GetParam().kind;
    r.m_strCashBack = GetParam().cashBack;
    EXPECT_TRUE(r.BuildProcessorRequest());
    const bool sent = r.m_strProcessorRequest.find("<CashBackAmount>") != std::string::npos;
    EXPECT_EQ(sent, GetParam().sent) << r.m_strProcessorRequest;
}

// Zero is recognised by value and not by spelling, so 0, 000 and the empty string all leave the
// element out, while 001, one cent, is sent. Kinds such as a debit return ignore even an amount of
// 500.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CashBackTest,
    ::testing::Values(CashBackCase{"DebitSale", 10, "050", true}, CashBackCase{"DebitSaleOfZero", 10, "000", false},
                      CashBackCase{"DebitSaleEmpty", 10, "", false}, CashBackCase{"DebitReturn", 11, "500", false},
                      CashBackCase{"DebitPreAuth", 12, "500", false}, CashBackCase{"DebitCapture", 14, "500", false},
                      CashBackCase{"CashBenefitSale", 32, "001", true}, CashBackCase{"CashBenefitZero", 32, "0", false},
                      CashBackCase{"FoodstampReturn", 31, "500", false}, CashBackCase{"Voucher", 34, "500", true},
                      CashBackCase{"Balance", 36, "500", false}),
    [](const ::testing::TestParamInfo<CashBackCase>& info) { return std::string(info.param.name); });

TEST_F(ProcessorXmlTest, ADebitAuthorisationHasNeitherAuthorisationNumberNorPetroleum) {
    // The record does hold an authorisation code and items, so their absence is the work of the
    // body and not of empty fields. A debit capture built from the same data sends both.
    CRequest r = Everything(KIND_DEBIT_PRE_AUTH);
    r.m_items[1] = {"DSL", "1.000", "4.000"};
    EXPECT_TRUE(r.BuildProcessorRequest());
    EXPECT_EQ(r.m_strProcessorRequest.find("AuthorizationNumber"), std::string::npos);
    EXPECT_EQ(r.m_strProcessorRequest.find("PetroleumInfo"), std::string::npos);
}

TEST_F(ProcessorXmlTest, AnEbtSaleReadFromTrack2CarriesTheTrack) {
    CRequest r = SwipedSale();
    r.m_nKind = KIND_EBT_FOODSTAMP_SALE;
    r.m_strPINBlock = "0123456789ABCDEF";
    r.m_strDervdKey = "FFFF9876543210E00001";
    EXPECT_TRUE(r.BuildProcessorRequest());
    // The track stands where keyed card data would, between the amount and the PIN. No cash back
    // was given, so that element is missing.
    EXPECT_EQ(r.m_strProcessorRequest, Doc("FoodStampCharge", kTermToAmount + kTrack2Xml + kPin));
}

TEST_F(ProcessorXmlTest, TheFleetBlockHoldsOnlyTheFieldsGiven) {
    CRequest r;
    EXPECT_EQ(r.BuildFleetInfo(), "");
    r.m_strOdometerReading = "123456";
    // A single field is enough to open the block, and the fields that are empty add nothing to it.
    EXPECT_EQ(r.BuildFleetInfo(), "<FleetInfo><OdometerReading>123456</OdometerReading></FleetInfo>");
    r.m_strDriverNumber = "D7";
    r.m_strVehicleNumber = "V9";
    r.m_strFleetPINBlock = "PINPINPINPINPINP";
    r.m_strFleetDervdKey = "KSN0000000000001";
    // The order is fixed by the builder: the odometer was filled first but follows driver and
    // vehicle. The fleet PIN uses the same element names as a debit PIN and is told apart only by
    // standing inside FleetInfo.
    EXPECT_EQ(r.BuildFleetInfo(),
              "<FleetInfo><DriverNumber>D7</DriverNumber><VehicleNumber>V9</VehicleNumber>"
              "<OdometerReading>123456</OdometerReading><PINData>PINPINPINPINPINP</PINData>"
              "<KeySerialNumber>KSN0000000000001</KeySerialNumber></FleetInfo>");
}

TEST_F(ProcessorXmlTest, ThePetroleumBlockHasOneLineItemPerItemCodeInOrder) {
    CRequest r;
    EXPECT_EQ(r.BuildPetroleumInfo(), "");
    r.m_items[0] = {"", "9.000", "9.000"};  // no code: skipped whatever else it holds
    r.m_items[1] = {"UNL", "10.000", "3.199"};
    // Slots 2 and 3 stay empty, which shows that a gap does not end the list. The unit cost is
    // left empty on purpose.
    r.m_items[4] = {"DSL", "2.500", ""};
    // The items from slots 1 and 4 follow each other directly, and the second has no ItemUnitCost
    // element because its value is empty.
    EXPECT_EQ(r.BuildPetroleumInfo(),
              "<PetroleumInfo><PetroleumItems>"
              "<LineItem><ItemCode>UNL</ItemCode><ItemQuantity>10.000</ItemQuantity><ItemUnitCost>3.199</ItemUnitCost>"
              "</LineItem><LineItem><ItemCode>DSL</ItemCode><ItemQuantity>2.500</ItemQuantity></LineItem>"
              "</PetroleumItems></PetroleumInfo>");
}

TEST_F(ProcessorXmlTest, ReservedCharactersInValuesAreEscapedAndKeepTheDocumentWellFormed) {
    CRequest r = SwipedSale();
    r.m_bHasAvsData = true;
    // Contains all five characters that XML reserves, so one value checks each replacement.
    r.m_strAddress = "1 A&B <Rd> \"x\" 'y'";
    r.m_strZip = "30301";
    r.m_strOperatorID = "<CA&>";
    EXPECT_TRUE(r.BuildProcessorRequest());
    // Typed-in values are escaped, but the Track2 fragment goes in as it stands, because it is XML
    // already and escaping it would destroy its tags.
    EXPECT_EQ(r.m_strProcessorRequest,
              Doc("CreditCardCharge",
                  "<BillingAddress>1 A&amp;B &lt;Rd&gt; &quot;x&quot; &apos;y&apos;</BillingAddress>"
                  "<BillingPostalCode>30301</BillingPostalCode>" +
                      kTrack2Xml +
                      "<TerminalID>07</TerminalID><ReferenceNumber>INV000000123</ReferenceNumber>"
                      "<CashierNumber>&lt;CA&amp;&gt;</CashierNumber><TransactionAmount>11.50</TransactionAmount>"));
}

TEST_F(ProcessorXmlTest, ALongAddressAndZipAreCutToTheDocumentsLimits) {
    CRequest r = SwipedSale();
    r.m_bHasAvsData = true;
    r.m_strAddress = std::string(85, 'a');
    r.m_strZip = "123456789012";
    EXPECT_TRUE(r.BuildCreditSale());
    // The address is cut from 85 to 80 characters and the zip from 12 to 10; both lose their end
    // and keep their beginning.
    EXPECT_NE(r.m_strProcessorRequest.find("<BillingAddress>" + std::string(80, 'a') + "</BillingAddress>"
                                           "<BillingPostalCode>1234567890</BillingPostalCode>"),
              std::string::npos);
}

TEST_F(ProcessorXmlTest, AReversalCopyReplacesTheDocumentAndKeepsTheTenderClass) {
    CRequest debit = Everything(KIND_DEBIT_SALE);
    EXPECT_TRUE(debit.BuildProcessorRequest());
    // The copy still carries the card data, PIN, items and finished document of the sale, so the
    // test shows that none of it reaches the reversal.
    CRequest reversal = debit;
    reversal.m_nKind = KIND_REVERSAL;
    reversal.m_strTranCode = KIND_NAME_REVERSAL;
    EXPECT_TRUE(reversal.BuildProcessorRequest());
    // Only the invoice number, as ReferenceNumber, and the amount remain; they are what identifies
    // the sale to be undone.
    EXPECT_EQ(reversal.m_strProcessorRequest,
              Doc("TimeOutReversal",
                  "<ReferenceNumber>INV000000123</ReferenceNumber><TransactionAmount>11.50</TransactionAmount>"));
    // Building a reversal leaves the tender class alone. It still has the value set when the sale
    // was built, so the copy must be taken from a record that was already built.
    EXPECT_EQ(reversal.m_nTenderClass, TENDER_DEBIT);
    // Dispatched again after a failed reversal: a fresh document, the same text.
    EXPECT_TRUE(reversal.BuildProcessorRequest());
    EXPECT_EQ(reversal.m_strProcessorRequest,
              Doc("TimeOutReversal",
                  "<ReferenceNumber>INV000000123</ReferenceNumber><TransactionAmount>11.50</TransactionAmount>"));
}

TEST_F(ProcessorXmlTest, AReversalOfBatchTotalsIsAZeroAmountAlone) {
    CRequest batch;
    batch.m_nKind = KIND_BATCH_CLOSE;
    EXPECT_TRUE(batch.BuildProcessorRequest());
    CRequest reversal = batch;
    reversal.m_nKind = KIND_REVERSAL;
    EXPECT_TRUE(reversal.BuildProcessorRequest());
    // A batch request has no invoice number, so that element is left out, and its empty amount is
    // written as zero.
    EXPECT_EQ(reversal.m_strProcessorRequest,
              Doc("TimeOutReversal", "<TransactionAmount>0.00</TransactionAmount>"));
    EXPECT_EQ(reversal.m_nTenderClass, TENDER_BATCH);
}

TEST_F(ProcessorXmlTest, BuildingTheSameRecordTwiceGivesTheSameText) {
    CRequest r = Everything(KIND_CREDIT_SALE);
    EXPECT_TRUE(r.BuildProcessorRequest());
    const std::string first = r.m_strProcessorRequest;
    // Building replaces the earlier document. If it appended to it, or changed a field it reads,
    // the second text would differ.
    EXPECT_TRUE(r.BuildProcessorRequest());
    EXPECT_EQ(r.m_strProcessorRequest, first);
}

TEST_F(ProcessorXmlTest, AKindWithoutABuilderChangesNothing) {
    // Includes gaps between the valid kinds, such as 13, 16 and 33, as well as values outside them
    // on both sides.
    for (int kind : {0, 13, 16, 33, 35, 38, 39, 51, 100, -1}) {
        CRequest r = SwipedSale();
        r.m_nKind = kind;
        // Marks the two output fields with known values, so that any write by a refused build
        // shows up.
        r.m_strProcessorRequest = "earlier";
        r.m_nTenderClass = 3;
        // The refusal matters because the envelope on its own falls back to the charge element: an
        // unknown kind that got through would go out as a credit card charge.
        EXPECT_FALSE(r.BuildProcessorRequest()) << kind;
        EXPECT_EQ(r.m_strProcessorRequest, "earlier") << kind;
        EXPECT_EQ(r.m_nTenderClass, 3) << kind;
    }
}

TEST_F(ProcessorXmlTest, TheBatchBuilderRefusesOtherKinds) {
    CRequest r = SwipedSale();
    // Called directly with the kind of a credit sale, past the choice of builder that
    // BuildProcessorRequest makes; it must refuse and leave the document empty.
    EXPECT_FALSE(r.BuildBatchRequest());
    EXPECT_EQ(r.m_strProcessorRequest, "");
}

TEST_F(ProcessorXmlTest, EveryBuildReadsTheStoreSettingsAfresh) {
    CRequest r = SwipedSale();
    EXPECT_TRUE(r.BuildProcessorRequest());
    // rfind with position 0 finds the head only at the very start, so 0 means that the document
    // begins with it.
    EXPECT_EQ(r.m_strProcessorRequest.rfind(kHead, 0), 0u);
    // The same record is built again after the change, so a head kept in the record or cached from
    // the first build would be noticed.
    StoreSettings("OTHER22", "NewKey");
    EXPECT_TRUE(r.BuildProcessorRequest());
    EXPECT_EQ(r.m_strProcessorRequest.rfind(
                  R"(<Request StoreID="OTHER22" StoreKey="NewKey" ApplicationID="Quorlan VH 3.12"><CreditCardCharge>)", 0),
              0u);
}

struct KindElementCase {
    int kind;
    const char* element;
};
void PrintTo(const KindElementCase& c, std::ostream* os) { *os << "kind " << c.kind; }


class ConcordEnvelopeTest : public ProcessorXmlTest, public ::testing::WithParamInterface<KindElementCase> {};

TEST_P(ConcordEnvelopeTest, WrapsTheBodyInTheKindsElement) {
    // The constructor does all the work: it takes the kind and the stored settings and fills both
    // members, so the settings must be loaded beforehand.
    const CConcordEnvelope envelope(GetParam().kind);
    EXPECT_EQ(envelope.m_strHead, std::string(kHead) + "<" + GetParam().element + ">");
    // The tail closes the kind element before the request, the reverse of the order in the head,
    // so a body placed between them gives a complete document.
    EXPECT_EQ(envelope.m_strTail, std::string("</") + GetParam().element + "></Request>");
}

// Several kinds share an element: 3 and 4 are both voids, 6 and 7 both authorisations, 15 and 17
// both ask for totals. The element alone therefore does not tell which kind was sent.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConcordEnvelopeTest,
    ::testing::Values(KindElementCase{1, "CreditCardCharge"}, KindElementCase{2, "CreditCardCredit"},
                      KindElementCase{3, "VoidTransaction"}, KindElementCase{4, "VoidTransaction"},
                      KindElementCase{5, "CreditCardVoiceAuthorize"}, KindElementCase{6, "CreditCardAuthorize"},
                      KindElementCase{7, "CreditCardAuthorize"}, KindElementCase{8, "CreditCardSettle"},
                      KindElementCase{9, "CreditCardCapture"}, KindElementCase{10, "DebitCardCharge"},
                      KindElementCase{11, "DebitCardCredit"}, KindElementCase{12, "DebitCardAuthorize"},
                      KindElementCase{14, "DebitCardCapture"}, KindElementCase{15, "GetProcessorTotals"},
                      KindElementCase{17, "GetProcessorTotals"}, KindElementCase{30, "FoodStampCharge"},
                      KindElementCase{31, "FoodStampCredit"}, KindElementCase{32, "CashBenefitCharge"},
                      KindElementCase{34, "FoodStampVoucher"}, KindElementCase{36, "BenefitsBalanceInquiry"},
                      KindElementCase{37, "BenefitsBalanceInquiry"}, KindElementCase{40, "STARChek"},
                      KindElementCase{41, "STARChek"}, KindElementCase{50, "TimeOutReversal"},
                      // Every kind the table does not list takes the charge element.
                      KindElementCase{0, "CreditCardCharge"}, KindElementCase{13, "CreditCardCharge"},
                      KindElementCase{-5, "CreditCardCharge"}, KindElementCase{51, "CreditCardCharge"},
                      KindElementCase{100, "CreditCardCharge"}));

struct ElementCase {
    std::string value;
    std::string expected;
};
void PrintTo(const ElementCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }


// XmlElement works on its arguments alone, so this suite does without the settings fixture.
class XmlElementTest : public ::testing::TestWithParam<ElementCase> {};

TEST_P(XmlElementTest, EscapesTheFiveReservedCharactersOnly) {
    EXPECT_EQ(XmlElement("Memo", GetParam().value), GetParam().expected);
}

// An empty value gives no element at all. Text that is already escaped is escaped once more, so
// callers must pass raw values and do it only once. A value that holds a closing tag stays plain
// text inside the element and cannot end it early.
INSTANTIATE_TEST_SUITE_P(
    Values, XmlElementTest,
    ::testing::Values(ElementCase{"", ""}, ElementCase{"plain text", "<Memo>plain text</Memo>"},
                      ElementCase{"&", "<Memo>&amp;</Memo>"}, ElementCase{"<", "<Memo>&lt;</Memo>"},
                      ElementCase{">", "<Memo>&gt;</Memo>"}, ElementCase{"\"", "<Memo>&quot;</Memo>"},
                      ElementCase{"'", "<Memo>&apos;</Memo>"},
                      ElementCase{"&amp;", "<Memo>&amp;amp;</Memo>"},
                      ElementCase{"</Memo><X>", "<Memo>&lt;/Memo&gt;&lt;X&gt;</Memo>"},
                      // Every other byte passes unchanged, blanks and 8-bit bytes included.
                      ElementCase{" \t\xE9\x01 ", "<Memo> \t\xE9\x01 </Memo>"}));

TEST(RequestOpeningText, EscapesTheSettingsAndKeepsAnEmptyValueQuoted) {
    // Unlike an element, an attribute with an empty value is kept, with nothing between its
    // quotes.
    EXPECT_EQ(RequestOpeningText("", ""), R"(<Request StoreID="" StoreKey="" ApplicationID="Quorlan VH 3.12">)");
    // Quotation marks have to be escaped here, as an unescaped one in a store id would end the
    // attribute in the middle of its value.
    EXPECT_EQ(RequestOpeningText("A\"B", "K&<'"),
              R"(<Request StoreID="A&quot;B" StoreKey="K&amp;&lt;&apos;" ApplicationID="Quorlan VH 3.12">)");
}
