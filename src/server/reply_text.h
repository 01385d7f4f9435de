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

// A copy of a request or reply text fit for the log, of the same length: the
// values of Track2=, AcctNo=, ExpDate= and CVVData= overwritten with 'X' (the
// last four of an account and the four before a track's first '=' kept, and
// a track's '='), those of PINBlock=, DervdKey=, FleetPINBlock= and
// FleetDervdKey= whole. A value runs to the next 0x1C or the end of the text.
// Key blocks and challenge data are cut out first, so none can split a key.
std::string MaskSecretFields(const std::string& text);
