#pragma once
// Text work of the reply side: the processor's answer read as a flat map of
// its leaf elements, the filter for text shown to clients, and the masks of
// card data in a reply.

#include <map>
#include <string>

// Leaf element name (attributes and all, as written) to its text.
using CElementMap = std::map<std::string, std::string>;

// Fills out with the leaf elements of text, a later element of the same name
// replacing an earlier one; empties out first when clearFirst is true.
// Nothing is unescaped. Always true: text that is not XML just gives no
// elements.
bool ParseFlatXml(const std::string& text, CElementMap& out, bool clearFirst);

// Keeps only the bytes 0x1A to 0x7F.
std::string StripControlChars(const std::string& text);

// Every character but the last four as 'X'; four characters or fewer unchanged.
std::string MaskAccountNumber(const std::string& account);
// As many 'X' as the text has characters.
std::string MaskExpDate(const std::string& expDate);

// A copy of a request or reply text fit for the log, with every card, PIN
// block and key serial value masked however a lane frames it. The text is
// cut into fields at 0x1C first; in each field every key block (0x11 ..
// 0x12) and challenge run (0x1E .. 0x1F) is cut out, one left open up to the
// field's end and never into the next field; then every protected key in the
// field, wherever it stands, in any letter case and with any blanks before
// its '=', has its value masked up to the field's end: Track2=, AcctNo=,
// ExpDate= and CVVData= overwritten with 'X', PINBlock=, DervdKey=,
// FleetPINBlock= and FleetDervdKey= whole. Only an account that looks like
// one (12 to 19 digits, in a field that had no run cut out) keeps its last
// four: an AcctNo= value that is such an account, or a Track2= value whose
// part before its first '=' is one (which keeps the track's '=' too).
std::string MaskSecretFields(const std::string& text);

// Text a client sent, as the log shows it: every byte below 0x20 and from
// 0x7F up written as \x{HH}, so that no lane can start a line of its own in
// the log, nor an escape join the text after it into a key or a number.
// The frame's marks (0x02, 0x03, 0x11, 0x12, 0x1C, 0x1E, 0x1F) stay: the log
// shows or cuts them itself.
std::string EscapeControlBytes(const std::string& text);
// The same for a document the server built around a client's values: only
// the CR, LF and TAB that lay out the document between its tags stay as
// they are (with the frame's marks around the document); inside a tag or a
// value they are escaped too.
std::string EscapeControlBytesInDocument(const std::string& text);
