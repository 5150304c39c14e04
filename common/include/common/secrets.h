#pragma once
// The one masker of log lines: passwords, tokens, keys, signatures and credentials never reach a
// log in clear, whichever log (the link's, the HTTP requests') writes the text.
#include <string>
#include <string_view>

// True for member names that carry a secret (password, pwd, psw, token, secret, credential,
// signature, access or private keys, and names ending in key, sign, sig or auth). Letter case,
// '_' and '-' are ignored.
bool IsSecretKey(std::string_view key);

// A copy of `text` for a log line with every secret member's value replaced by "***". A JSON
// text is parsed, so names written with escapes and values of any type (strings, numbers,
// arrays, objects) are caught, and so are JSON texts inside string values; it is written again
// compactly only when something was masked. Other texts (query strings, form bodies, JSON cut
// short) are scanned for name=value and "name":value pairs. A text with nothing to mask comes
// back unchanged.
std::string MaskSecrets(std::string_view text);
