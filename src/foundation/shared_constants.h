#pragma once
// The vocabulary that the configuration and the transaction server share: the
// processor's XML names, the client request keys and values, card and tender
// names, reversal reasons and parameter type codes. Every user compares and
// writes these texts exactly as they stand here.


// Bounds of the configuration parameter numbers, both inclusive.
inline constexpr int PARM_FIRST = 0;
// ParseStorageString, GetStorageString and FormatDump loop up to this number, and it is also the
// default value of parameter 0. Raising it to 9 needs a ParamNumber entry and a table row in
// param_settings.cpp, and makes the stored text carry ten values instead of nine.
inline constexpr int PARM_LAST = 8;

// Parameter type codes.
inline constexpr char TYPE_NS1[] = "NS1";
// Accepts exactly "Y" or "N"; the lengths in the parameter's row are not looked at.
inline constexpr char TYPE_YN1[] = "YN1";
// ASCII letters and digits only, so a blank or a hyphen makes the value invalid.
inline constexpr char TYPE_AN1[] = "AN1";
// Bytes 0x20 to 0x7F, so blanks and punctuation pass, which the default partner name " " relies
// on.
inline constexpr char TYPE_AN2[] = "AN2";

// Card types that the card-number rule names.
inline constexpr char CARD_AMEX[] = "AMEX";
inline constexpr char CARD_VISA[] = "VISA";
// The slash is part of the text; "MC" does not match it.
inline constexpr char CARD_MC[] = "M/C";
inline constexpr char CARD_DCVR[] = "DCVR";
inline constexpr char CARD_OTHER[] = "OTHER";

// Debit, check and EBT card types.
inline constexpr char CARD_DEBIT[] = "DEBIT";
inline constexpr char CHECK_PERSONAL[] = "PersonalCheck";
inline constexpr char CHECK_COMPANY[] = "CompanyCheck";
// Written with a small "s", unlike the reply element "FoodStampBalanceAmount", so neither text can
// be derived from the other.
inline constexpr char EBT_FOODSTAMP[] = "Foodstamp";
inline constexpr char EBT_CASH[] = "Cash";

// Processor XML tags written whole.
inline constexpr char TAG_FLEET_INFO_OPEN[] = "<FleetInfo>";
// The TAG_ texts include their angle brackets, while the XML_ names below are bare and need
// brackets added when an element is written.
inline constexpr char TAG_FLEET_INFO_CLOSE[] = "</FleetInfo>";
inline constexpr char TAG_PETROLEUM_INFO_OPEN[] = "<PetroleumInfo>";
inline constexpr char TAG_PETROLEUM_INFO_CLOSE[] = "</PetroleumInfo>";
inline constexpr char TAG_PETROLEUM_ITEMS_OPEN[] = "<PetroleumItems>";
inline constexpr char TAG_PETROLEUM_ITEMS_CLOSE[] = "</PetroleumItems>";
inline constexpr char TAG_LINE_ITEM_OPEN[] = "<LineItem>";
inline constexpr char TAG_LINE_ITEM_CLOSE[] = "</LineItem>";

// Processor request element names.
inline constexpr char XML_CASHIER_NUMBER[] = "CashierNumber";
inline constexpr char XML_SALES_TAX_AMOUNT[] = "SalesTaxAmount";
inline constexpr char XML_TERMINAL_ID[] = "TerminalID";
inline constexpr char XML_TRANSACTION_ID[] = "TransactionID";
// A different element from "TransactionID", although it contains that text; match whole names.
inline constexpr char XML_ORIGINAL_TRANSACTION_ID[] = "OriginalTransactionID";
inline constexpr char XML_REFERENCE_NUMBER[] = "ReferenceNumber";
inline constexpr char XML_AUTHORIZATION_NUMBER[] = "AuthorizationNumber";
inline constexpr char XML_TRANSACTION_AMOUNT[] = "TransactionAmount";
inline constexpr char XML_ORIGINAL_TRANSACTION_AMOUNT[] = "OriginalTransactionAmount";
inline constexpr char XML_CASH_BACK_AMOUNT[] = "CashBackAmount";
inline constexpr char XML_TRACK2[] = "Track2";
inline constexpr char XML_PIN_DATA[] = "PINData";
inline constexpr char XML_KEY_SERIAL_NUMBER[] = "KeySerialNumber";
inline constexpr char XML_ACCOUNT_NUMBER[] = "AccountNumber";
inline constexpr char XML_EXPIRATION_MONTH[] = "ExpirationMonth";
// The processor has separate elements for month and year, while the client keys have the single
// "ExpDate".
inline constexpr char XML_EXPIRATION_YEAR[] = "ExpirationYear";
inline constexpr char XML_BILLING_ADDRESS[] = "BillingAddress";
inline constexpr char XML_BILLING_POSTAL_CODE[] = "BillingPostalCode";
inline constexpr char XML_CARD_VERIFICATION_VALUE[] = "CardVerificationValue";
// Not interchangeable with "AuthorizationNumber" above: they are two separate elements. The reply
// side uses this same text as REPLY_APPROVAL_NUMBER.
inline constexpr char XML_APPROVAL_NUMBER[] = "ApprovalNumber";
inline constexpr char XML_VOUCHER_NUMBER[] = "VoucherNumber";
inline constexpr char XML_ROUTING_NUMBER[] = "RoutingNumber";
inline constexpr char XML_CHECK_NUMBER[] = "CheckNumber";
inline constexpr char XML_MICR[] = "MICR";
inline constexpr char XML_ACTIVITY_PERIOD[] = "ActivityPeriod";
inline constexpr char XML_DRIVER_NUMBER[] = "DriverNumber";
inline constexpr char XML_VEHICLE_NUMBER[] = "VehicleNumber";
inline constexpr char XML_ODOMETER_READING[] = "OdometerReading";
// The item elements carry no item number, unlike the client keys, which end in 1 to 5; the name
// alone does not tell which item is meant.
inline constexpr char XML_ITEM_CODE[] = "ItemCode";
inline constexpr char XML_ITEM_QUANTITY[] = "ItemQuantity";
inline constexpr char XML_ITEM_UNIT_COST[] = "ItemUnitCost";

// Values of the processor's ActivityPeriod element.
inline constexpr char ACTIVITY_FORCE_CUTOFF[] = "ForceCutoff";
// The text is longer than the constant's name suggests: "CurrentActivityPeriod", not "Current".
inline constexpr char ACTIVITY_CURRENT[] = "CurrentActivityPeriod";

// Processor reply element names.
inline constexpr char REPLY_RESPONSE_CODE[] = "ResponseCode";
inline constexpr char REPLY_RESULT_MESSAGE[] = "ResultMessage";
// The same text as XML_TRANSACTION_ID, kept apart so that request and reply names can change
// separately.
inline constexpr char REPLY_TRANSACTION_ID[] = "TransactionID";
inline constexpr char REPLY_AVS_RESPONSE_CODE[] = "AVSResponseCode";
inline constexpr char REPLY_CVV_RESPONSE_CODE[] = "CVVResponseCode";
inline constexpr char REPLY_APPROVAL_NUMBER[] = "ApprovalNumber";
inline constexpr char REPLY_FOOD_STAMP_BALANCE_AMOUNT[] = "FoodStampBalanceAmount";
inline constexpr char REPLY_CASH_BENEFIT_BALANCE_AMOUNT[] = "CashBenefitBalanceAmount";
inline constexpr char REPLY_PROCESSED_AMOUNT[] = "ProcessedAmount";

// Reversal reasons.
inline constexpr char REVERSAL_CONCORD_TIMEOUT[] = "ConcordTimeout";
inline constexpr char REVERSAL_UNDELIVERABLE[] = "UndeliverableToClient";
inline constexpr char REVERSAL_PREVIOUS_FAILED[] = "PreviousReversalFailed";
// The program ended while the post was out (a crash, a power cut): found in
// the journal at the next start.
inline constexpr char REVERSAL_PROGRAM_ENDED[] = "ProgramEndedDuringPost";

// Request stream key and values.
inline constexpr char KEY_TSTREAM[] = "TStream";
inline constexpr char TSTREAM_TRANSACTION[] = "Transaction";
inline constexpr char TSTREAM_ADMIN[] = "Admin";
// A request stream that is answered as any unknown one but never logged.
inline constexpr char TSTREAM_UNLOGGED[] = "Vornic";

// TranType values.
inline constexpr char TRANTYPE_CREDIT[] = "Credit";
// Differs from CARD_DEBIT, "DEBIT", in case only, and a std::string comparison tells the two
// apart.
inline constexpr char TRANTYPE_DEBIT[] = "Debit";
inline constexpr char TRANTYPE_CHECK_AUTH[] = "CheckAuth";
inline constexpr char TRANTYPE_EBT[] = "EBT";

// TranCode values of transactions.
inline constexpr char TRANCODE_SALE[] = "Sale";
inline constexpr char TRANCODE_RETURN[] = "Return";
// Contains "Sale", so a search for the sale code inside a text would also hit a void; compare the
// whole value.
inline constexpr char TRANCODE_VOID_SALE[] = "VoidSale";
inline constexpr char TRANCODE_VOID_RETURN[] = "VoidReturn";
inline constexpr char TRANCODE_PRE_AUTH[] = "PreAuth";
inline constexpr char TRANCODE_AUTH_ONLY[] = "AuthOnly";
inline constexpr char TRANCODE_VOICE_AUTH[] = "VoiceAuth";
// Begins with the whole of "PreAuth", so a prefix test cannot tell the two codes apart.
inline constexpr char TRANCODE_PRE_AUTH_CAPTURE[] = "PreAuthCapture";
inline constexpr char TRANCODE_BALANCE[] = "Balance";
inline constexpr char TRANCODE_VOUCHER[] = "Voucher";

// TranCode values of administrative requests.
inline constexpr char TRANCODE_SERVER_VERSION[] = "ServerVersion";
inline constexpr char TRANCODE_BATCH_CLOSE[] = "BatchClose";
inline constexpr char TRANCODE_BATCH_SUMMARY[] = "BatchSummary";

// Values of the client key MICR.
inline constexpr char MICR_READER[] = "Reader";
inline constexpr char MICR_KEYED[] = "Keyed";

// Client request keys: request level.
inline constexpr char KEY_TRAN_TYPE[] = "TranType";
inline constexpr char KEY_TRAN_CODE[] = "TranCode";
inline constexpr char KEY_MERCHANT_ID[] = "MerchantID";
// The same text as XML_TERMINAL_ID; the driver, vehicle and odometer keys below also match their
// processor elements. Most other keys are spelled differently, such as "CashBack" against
// "CashBackAmount", so a key cannot serve as an element name in general.
inline constexpr char KEY_TERMINAL_ID[] = "TerminalID";
inline constexpr char KEY_OPERATOR_ID[] = "OperatorID";
inline constexpr char KEY_MEMO[] = "Memo";
inline constexpr char KEY_INVOICE_NO[] = "InvoiceNo";
inline constexpr char KEY_REF_NO[] = "RefNo";
inline constexpr char KEY_DRIVER_NUMBER[] = "DriverNumber";
inline constexpr char KEY_VEHICLE_NUMBER[] = "VehicleNumber";
inline constexpr char KEY_ODOMETER_READING[] = "OdometerReading";
// Ends with the text of KEY_PIN_BLOCK, so a plain search for "PINBlock" finds this key as well;
// "FleetDervdKey" and "DervdKey" overlap in the same way. A search has to include the field
// separator in front of the key to tell them apart.
inline constexpr char KEY_FLEET_PIN_BLOCK[] = "FleetPINBlock";
inline constexpr char KEY_FLEET_DERVD_KEY[] = "FleetDervdKey";

// Client request keys: tender.
inline constexpr char KEY_CARD_TYPE[] = "CardType";
inline constexpr char KEY_TRACK2[] = "Track2";
inline constexpr char KEY_ACCT_NO[] = "AcctNo";
inline constexpr char KEY_EXP_DATE[] = "ExpDate";
inline constexpr char KEY_PURCHASE[] = "Purchase";
inline constexpr char KEY_CASH_BACK[] = "CashBack";
inline constexpr char KEY_TAX[] = "Tax";
inline constexpr char KEY_GRATUITY[] = "Gratuity";
inline constexpr char KEY_AUTHORIZE[] = "Authorize";
inline constexpr char KEY_CUSTOMER_CODE[] = "CustomerCode";
inline constexpr char KEY_ADDRESS[] = "Address";
inline constexpr char KEY_ZIP[] = "Zip";
inline constexpr char KEY_AUTH_CODE[] = "AuthCode";
inline constexpr char KEY_CVV_DATA[] = "CVVData";
inline constexpr char KEY_CVV_RESULT[] = "CVVResult";
inline constexpr char KEY_AVS_RESULT[] = "AVSResult";
inline constexpr char KEY_VOUCHER_NO[] = "VoucherNo";
inline constexpr char KEY_PIN_BLOCK[] = "PINBlock";
inline constexpr char KEY_DERVD_KEY[] = "DervdKey";
inline constexpr char KEY_MICR[] = "MICR";
inline constexpr char KEY_ROUTING_NO[] = "RoutingNo";
inline constexpr char KEY_SEQUENCE_NO[] = "SequenceNo";
inline constexpr char KEY_STATE_CODE[] = "StateCode";

// Client request keys: line items, suffixes 1 to 5.
inline constexpr char KEY_ITEM_CODE1[] = "ItemCode1";
// The digit is part of the key and counts from 1, while KEY_LINE_ITEMS is indexed from 0:
// "ItemQuantity3" is KEY_LINE_ITEMS[2][1].
inline constexpr char KEY_ITEM_QUANTITY1[] = "ItemQuantity1";
inline constexpr char KEY_ITEM_UNIT_COST1[] = "ItemUnitCost1";
inline constexpr char KEY_ITEM_CODE2[] = "ItemCode2";
inline constexpr char KEY_ITEM_QUANTITY2[] = "ItemQuantity2";
inline constexpr char KEY_ITEM_UNIT_COST2[] = "ItemUnitCost2";
inline constexpr char KEY_ITEM_CODE3[] = "ItemCode3";
inline constexpr char KEY_ITEM_QUANTITY3[] = "ItemQuantity3";
inline constexpr char KEY_ITEM_UNIT_COST3[] = "ItemUnitCost3";
inline constexpr char KEY_ITEM_CODE4[] = "ItemCode4";
inline constexpr char KEY_ITEM_QUANTITY4[] = "ItemQuantity4";
inline constexpr char KEY_ITEM_UNIT_COST4[] = "ItemUnitCost4";
inline constexpr char KEY_ITEM_CODE5[] = "ItemCode5";
inline constexpr char KEY_ITEM_QUANTITY5[] = "ItemQuantity5";
// A sixth item needs three more constants, a sixth row in the table below and a larger first
// bound. Raising the bound without adding the row still compiles, but leaves null pointers in the
// new row.
inline constexpr char KEY_ITEM_UNIT_COST5[] = "ItemUnitCost5";

// The line-item keys by item (1 to 5) and field, in the order code,
// quantity, unit cost.
inline constexpr const char* KEY_LINE_ITEMS[5][3] = {
    {KEY_ITEM_CODE1, KEY_ITEM_QUANTITY1, KEY_ITEM_UNIT_COST1},
    {KEY_ITEM_CODE2, KEY_ITEM_QUANTITY2, KEY_ITEM_UNIT_COST2},
    {KEY_ITEM_CODE3, KEY_ITEM_QUANTITY3, KEY_ITEM_UNIT_COST3},
    {KEY_ITEM_CODE4, KEY_ITEM_QUANTITY4, KEY_ITEM_UNIT_COST4},
    {KEY_ITEM_CODE5, KEY_ITEM_QUANTITY5, KEY_ITEM_UNIT_COST5},
};

