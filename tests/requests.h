// Requests that tests of several kinds send at random: pieces of text for values, and requests
// that the protocol refuses before anything runs, with their replies.
#ifndef VELMORA_TESTS_REQUESTS_H_
#define VELMORA_TESTS_REQUESTS_H_

#include <string>
#include <utility>
#include <vector>

#include "tests/replies.h"

namespace velmora::test {

// Plain characters, those JSON escapes, and UTF-8 of two to four bytes; never ',', '~' or '/',
// so that a value made of them stays one value of a request.
inline const std::vector<std::string> kTextPieces = {
    "a", "Z", "0", " ", ".",        "\"",           "\\",
    "'", ";", "^", "-", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};

// Every one is answered kUnknown.
inline const std::vector<std::string> kUnknownCommands = {"",
                                                          "~",
                                                          "INIT",
                                                          "Init",
                                                          "init~x",
                                                          "Close~",
                                                          "connect~soak",
                                                          "eQUERY~SELECT 1~all~",
                                                          "frobnicate~x~y"};

inline const std::vector<std::pair<std::string, std::string>> kMissingFields = {
    {"Connect", R"("Error: missing field: the form is Connect~name")"},
    {"eQuery~SELECT 1~all", R"("Error: missing field: the form is eQuery~sql~fetch~values")"},
    {"mQuery~SELECT 1", R"("Error: missing field: the form is mQuery~sql~rows")"},
    {"sQuery", R"("Error: missing field: the form is sQuery~path")"}};

// Every one is answered kNotUtf8.
inline const std::vector<std::string> kIllFormedUtf8 = {
    "init\xFF", "eQuery~SELECT '\xC3'~1~", "Connect~\xED\xA0\x80", "\xC0\xAF",
    "mQuery~INSERT INTO junk(a) VALUES(?)~\xF4\x90\x80\x80"};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_REQUESTS_H_
