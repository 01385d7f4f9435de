#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the valid inputs of the tests.

Run from anywhere: python3 fuzz/seeds.py. The files are committed; run it
again only when the inputs below change.
"""
import os
import hashlib

HERE = os.path.dirname(os.path.abspath(__file__))
FS = "\x1c"
VISA = "4111111111111111"
TRACK = "4111111111111111=2512101"
PIN = "0123456789ABCDEF"
DERVD = "FFFF9876543210E00001"
# The fuzz targets' fixed session key (fuzz_support.cpp).
SESSION_KEY = bytes(0x30 + 7 * i for i in range(16))


def fields(pairs):
    return FS.join(k + "=" + v for k, v in pairs)


BASE = [("TStream", "Transaction"), ("MerchantID", "M100"), ("InvoiceNo", "INV1"), ("RefNo", "REF1")]


def credit(*extra, code="Sale", keyed=True):
    card = [("AcctNo", VISA), ("ExpDate", "1225")] if keyed else [("Track2", TRACK)]
    return fields(BASE + [("TranType", "Credit"), ("TranCode", code)] + card + [("Purchase", "10.00")] + list(extra))


def debit(*extra, code="Sale"):
    return fields(BASE + [("TranType", "Debit"), ("TranCode", code), ("Track2", TRACK), ("Purchase", "20.00"),
                          ("PINBlock", PIN), ("DervdKey", DERVD)] + list(extra))


def ebt(*extra, card="Foodstamp", code="Sale", pin=True):
    tail = [("PINBlock", PIN), ("DervdKey", DERVD)] if pin else []
    return fields(BASE + [("TranType", "EBT"), ("CardType", card), ("TranCode", code), ("Track2", TRACK),
                          ("Purchase", "15.00")] + tail + list(extra))


def check(card="PersonalCheck", micr="Keyed"):
    return fields(BASE + [("TranType", "CheckAuth"), ("TranCode", "Sale"), ("CardType", card), ("MICR", micr),
                          ("RoutingNo", "123456789"), ("AcctNo", "12345678"), ("SequenceNo", "1234567"),
                          ("StateCode", "CA"), ("Purchase", "30.00")])


def admin(code):
    return fields([("TStream", "Admin"), ("MerchantID", "M100"), ("TranCode", code), ("TerminalID", "T01"),
                   ("OperatorID", "OP1")])


ITEMS = [("ItemCode1", "001"), ("ItemQuantity1", "10.000"), ("ItemUnitCost1", "3.999"),
         ("ItemCode2", "002"), ("ItemQuantity2", "1.000"), ("ItemUnitCost2", "0.500")]
FLEET = [("DriverNumber", "1234"), ("VehicleNumber", "77"), ("OdometerReading", "120000"),
         ("FleetPINBlock", PIN), ("FleetDervdKey", DERVD)]

PAYLOADS = [
    credit(),
    credit(("Gratuity", "1.50"), ("TerminalID", "T12345"), ("OperatorID", "OP"), ("Memo", "lunch")),
    credit(keyed=False),
    credit(code="Return"),
    credit(("AuthCode", "A1"), code="VoidSale"),
    credit(("AuthCode", "A1"), code="VoidReturn"),
    credit(("AuthCode", "A1"), code="VoiceAuth"),
    credit(("Authorize", "25.00"), code="AuthOnly"),
    credit(("Authorize", "25.00"), code="PreAuth"),
    credit(("AuthCode", "A1"), code="PreAuthCapture"),
    credit(*([("AuthCode", "A1")] + ITEMS + FLEET), code="PreAuthCapture"),
    credit(("Zip", "12345"), ("Address", "1 Main St"), ("Tax", "0.80"), ("CustomerCode", "C9"),
           ("CVVData", "123"), ("CVVResult", "M"), ("AVSResult", "Y")),
    debit(),
    debit(("CashBack", "5.00")),
    debit(("AuthCode", "A1"), code="PreAuthCapture"),
    ebt(),
    ebt(code="Return"),
    ebt(("AuthCode", "123456"), ("VoucherNo", "V1"), code="Voucher", pin=False),
    ebt(code="Balance"),
    ebt(("CashBack", "5.00"), card="Cash"),
    ebt(card="Cash", code="Balance"),
    check(),
    check("CompanyCheck", "Reader"),
    admin("BatchClose"),
    admin("BatchSummary"),
    admin("ServerVersion"),
]


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 255
        j = (j + s[i]) & 255
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out)


def sealed_raw(trace, payload):
    """An encrypted request as the clients send it, the key block by its mark."""
    return trace + FS + "200\x02" + rc4(SESSION_KEY, payload.encode()).hex().upper() + "\x11*\x12"


def write(target, inputs):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for data in inputs:
        if isinstance(data, str):
            data = data.encode("latin-1")
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    intake = []
    for n, p in enumerate(PAYLOADS):
        intake.append("\x01" + "TRACE%d" % n + FS + p)
    for n, p in enumerate(PAYLOADS[:6] + PAYLOADS[12:13] + PAYLOADS[23:]):
        intake.append("\x00" + sealed_raw("T%d" % n, p))
    intake += [
        "\x00" + "TRACE" + FS + "000\x02" + PAYLOADS[0],
        "\x00" + "TRACE" + FS + "A00\x02",
        "\x00" + "TRACE" + FS + "100\x02" + PAYLOADS[0],
        "\x00" + "TRACE" + FS + "E00\x02ABCDEF",
        "\x00" + "\x11*\x12TRACE" + FS + "200\x02" + "00",
        "\x00" + PAYLOADS[0],
    ]
    write("request_intake_fuzz", intake)

    write("payload_fuzz", ["%c" % (n % 4) + p for n, p in enumerate(PAYLOADS)])

    answers = [
        "<Response><ResponseCode>0</ResponseCode><ResultMessage>APPROVED</ResultMessage>"
        "<TransactionID>000123456789</TransactionID><ApprovalNumber>654321</ApprovalNumber>"
        "<AVSResponseCode>Y</AVSResponseCode><CVVResponseCode>M</CVVResponseCode></Response>",
        "<Response><ResponseCode>5</ResponseCode><ResultMessage>DECLINED\r\n</ResultMessage></Response>",
        "<Response><ResponseCode>0</ResponseCode><FoodStampBalanceAmount>12.34</FoodStampBalanceAmount>"
        "<CashBenefitBalanceAmount>56.78</CashBenefitBalanceAmount></Response>",
        "<Response><ResponseCode>0</ResponseCode><ResultMessage>BATCH OK</ResultMessage>"
        "<ProcessedAmount>1000.00</ProcessedAmount></Response>",
        "<?xml version=\"1.0\"?><Response><Outer><ResponseCode>0</ResponseCode></Outer>"
        "<ResultMessage a=\"1\">x</ResultMessage></Response>",
        "<Response><ResultMessage>no code</ResultMessage></Response>",
        "",
    ]
    processor = []
    for n, p in enumerate(PAYLOADS):
        processor.append(p.encode() + b"\0" + answers[n % len(answers)].encode())
    write("processor_reply_fuzz", processor)


if __name__ == "__main__":
    main()
