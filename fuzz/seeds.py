#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the valid inputs of the tests,
and their dictionaries.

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
    # Inputs that once failed (crash-*) stay; only the written seeds are renewed.
    for old in os.listdir(folder):
        if old.startswith("seed-"):
            os.remove(os.path.join(folder, old))
    for data in inputs:
        if isinstance(data, str):
            data = data.encode("latin-1")
        name = "seed-" + hashlib.sha1(data).hexdigest()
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
    # Frames of hostile lanes, sealed so that they reach the parse and the log.
    hostile = [
        "POS-H2" + FS + "TStream=Transaction" + FS + "Memo=\x11" + FS + "PINBlock=\x12" + PIN[1:] + FS +
        "Memo=a\x11" + FS + "DervdKey=\x12" + DERVD[1:],
        "POS\r\n[23:59:59]x" + FS + "TStream=Transaction" + FS + "Memo=x\r\n[23:59:59]Server Shutdown\x7f" + FS +
        "Memo=TStream=Vornic",
        "POS-H1" + FS + "TStream=Transaction" + FS + "TranType=Credit" + FS + "Memo=x\x1e" + FS +
        "Track2=\x1f;4761739001010010=2512101?" + FS + "pinblock=" + PIN + FS + "AcctNo =4761739001010010",
        # An unlogged stream that a later TStream replaces: logged as the sale it is.
        "POS-V1" + FS + "TStream=Vornic" + FS + credit(("Memo", "shown")),
        credit(("Memo", "hidden"), ("TStream", "Vornic")),
        # Escapes next to key text, and the bytes that break lines the Unicode way.
        "POS-E1" + FS + credit(("Memo", "A\x01\ncctNo=" + VISA), ("Memo", "X\x0cVVData=737"),
                                ("Memo", "P\x01\nINBlock=" + PIN)),
        "POS\xc2\x85[23:59:59]x" + FS + debit(("Memo", "x\xe2\x80\xa8[23:59:59]a\xe2\x80\xa9[23:59:59]b\x85c")),
        # An account that runs on into other digits, one cut by a key block.
        "POS-A1" + FS + "TStream=Transaction" + FS + "AcctNo=4761739001010010 code 5817",
        "POS-A2" + FS + "TStream=Transaction" + FS + "AcctNo=47617390\x1101010010" + FS + "Track2=47617390\x11k\x12" +
        "01010010=2512",
    ]
    write("session_request_fuzz", intake + ["\x01" + h for h in hostile])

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

    # The key block of the session tests as the blob's RSA plain text: 00 02,
    # nonzero padding, 00, the 16-byte key (the second byte picks RC4).
    em = b"\x00\x02" + bytes((n % 255) + 1 for n in range(109)) + b"\x00" + SESSION_KEY
    write("crypto_service_fuzz", [
        b"\x00" + bytes.fromhex("0102000001680000" "00a40000") + bytes(128),
        b"\x00" + bytes.fromhex("07020000" "00a40000" "52534132" "00040000" "01000100") + bytes(576),
        b"\x01" + em[1:],
        b"\x06" + b"\x01" + em[2:],
        b"\x02" + PAYLOADS[0].encode() + b"\x00" + rc4(SESSION_KEY, PAYLOADS[0].encode()).hex().upper().encode(),
        b"\x03" + b"12345678901234567890" + b"\x00" + b"0011223344556677",
        b"\x04" + bytes(range(16)),
    ])

    write("helpers_fuzz", [
        "\x0010.00", "\x00-1.00", "\x00.50", "\x001.000", "\x00123456.78", "\x001250",
        "\x01\x00\x7f\xff" + "AB", "\x01" + "0123456789ABCDEF",
        "\x02" + FS + PAYLOADS[0], "\x02" + FS + "a" + FS, "\x02" + ";2;8;localhost;Store1;Key1;N;;Y;N;Partner;",
        "\x03\x02\x05" + "abcdefgh", "\x03\xff\x7f" + "abc",
        "\x04" + "<RStream/>",
    ])

    login = [
        "\x1e*\x1f\x11*\x12PW1234\x03",
        "\x11*\x12\x1e*\x1fPW1234\x03",
        "\x1e*\x1f\x11*\x12wrong\x03",
        "\x1e*\x1fPW1234\x03",
        "\x11*\x12PW1234\x03",
        "\x1e*\x1f\x11*\x12PW1234",
        "\x1e" + "00" * 16 + "\x1f\x11*\x12PW1234\x03",
        "\x1e*\x1f\x11*\x12PW12\x0034\x03",
    ]
    write("login_reply_fuzz", login)

    body = ("<Response><ResponseCode>0</ResponseCode><ResultMessage>APPROVED</ResultMessage>"
            "<TransactionID>123</TransactionID></Response>")
    http = [
        "\x00HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
        "\x00HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body,
        "\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<Resp\r\n6\r\nonse/>\r\n0\r\n\r\n",
        "\x00HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nError",
        "\x00HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "\x01HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<Response>",
        "\x01HTTP/1.0 200 OK\r\n\r\n" + body,
        "\x02HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body[:20]),
        "\x00HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<Response>a+b%20c\x00hidden</Response>",
        "\x00",
    ]
    write("http_answer_fuzz", http)


def dict_line(word):
    out = ""
    for b in word.encode("latin-1"):
        out += chr(b) if 0x20 <= b < 0x7f and b not in (0x22, 0x5c) else "\\x%02X" % b
    return '"' + out + '"'


def write_dict(name, words):
    folder = os.path.join(HERE, "dict")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".dict"), "w") as f:
        f.write("# The wire's bytes and keys, for libFuzzer's -dict.\n")
        for word in words:
            f.write(dict_line(word) + "\n")


CLIENT_KEYS = ["TStream", "TranType", "TranCode", "MerchantID", "TerminalID", "OperatorID", "Memo", "InvoiceNo",
               "RefNo", "DriverNumber", "VehicleNumber", "OdometerReading", "FleetPINBlock", "FleetDervdKey",
               "CardType", "Track2", "AcctNo", "ExpDate", "Purchase", "CashBack", "Tax", "Gratuity", "Authorize",
               "CustomerCode", "Address", "Zip", "AuthCode", "CVVData", "CVVResult", "AVSResult", "VoucherNo",
               "PINBlock", "DervdKey", "MICR", "RoutingNo", "SequenceNo", "StateCode"] + \
              ["Item%s%d" % (f, n) for n in range(1, 6) for f in ("Code", "Quantity", "UnitCost")]
CLIENT_VALUES = ["Transaction", "Admin", "Credit", "Debit", "CheckAuth", "EBT", "Sale", "Return", "VoidSale",
                 "VoidReturn", "PreAuth", "AuthOnly", "VoiceAuth", "PreAuthCapture", "Balance", "Voucher",
                 "ServerVersion", "BatchClose", "BatchSummary", "Foodstamp", "Cash", "PersonalCheck",
                 "CompanyCheck", "Reader", "Keyed", "10.00", "1.000", VISA, TRACK, PIN, DERVD]
REPLY_ELEMENTS = ["ResponseCode", "ResultMessage", "TransactionID", "AVSResponseCode", "CVVResponseCode",
                  "ApprovalNumber", "FoodStampBalanceAmount", "CashBenefitBalanceAmount", "ProcessedAmount",
                  "Response"]


def dictionaries():
    request = [FS, "\x02", "\x11*\x12", "\x11", "\x12", "200", "A00", "000", "100", "E00"]
    request += [k + "=" for k in CLIENT_KEYS] + CLIENT_VALUES
    write_dict("request_intake_fuzz", request)
    write_dict("session_request_fuzz", request)
    write_dict("payload_fuzz", [FS] + [k + "=" for k in CLIENT_KEYS] + CLIENT_VALUES)
    reply = ["<%s>" % e for e in REPLY_ELEMENTS] + ["</%s>" % e for e in REPLY_ELEMENTS] + \
            ["\x00", "<?xml version=\"1.0\"?>", "0", "+", "%"]
    write_dict("processor_reply_fuzz", reply + [FS] + [k + "=" for k in CLIENT_KEYS[:20]])
    write_dict("login_reply_fuzz", ["\x1e*\x1f", "\x11*\x12", "\x1e", "\x1f", "\x11", "\x12", "\x03",
                                    "PW1234", "\x00"])
    write_dict("http_answer_fuzz", ["HTTP/1.1 200 OK\r\n", "HTTP/1.0 ", " 200 ", "\r\n", "\r\n\r\n",
                                    "Content-Length: ", "Transfer-Encoding: chunked\r\n", "Connection: close\r\n",
                                    "Content-Type: text/xml\r\n", "Content-Encoding: gzip\r\n",
                                    "0\r\n\r\n", "<Response>", "</Response>"])
    write_dict("crypto_service_fuzz", ["\x01\x02\x00\x00", "\x07\x02\x00\x00", "\x01\x68\x00\x00",
                                       "\x03\x66\x00\x00", "\x00\xa4\x00\x00", "RSA2", "\x00\x04\x00\x00",
                                       "\x00\x02"])
    write_dict("helpers_fuzz", [".", "-", "+", "C", " ", "0.00", "0.000", FS])


if __name__ == "__main__":
    dictionaries()
    main()
