#pragma once
// Identification lines in every shape the device or a broken link can give them, with the form
// each must take in a log: shared by the mask's own test and by the tests of the two listeners
// that relay device lines (STEP-4, STEP-5), so that all three see the same table.
#include <string>
#include <vector>

#include "protocol/identification_line.h"
#include "protocol/line_splitter.h"

namespace orvane::test {

struct IdentLineCase {
  const char* what;
  std::string line;
  std::string logged;                // the line as it must be logged
  std::vector<std::string> secrets;  // what must never show
};

// Fields 0 to 15 and, when `edition` is not empty, field 16. `last` is field 15, the last network
// setting.
inline std::string ident_fields(const std::string& name, const std::string& ssid,
                                const std::string& password, const std::string& edition,
                                const std::string& last = "0",
                                const std::string& address = "192.168.10.99") {
  std::string line = "VKTN-1234|" + name + "|WIFI|0.0.0.0|1.5.41|1|" + ssid + "|" + password +
                     "|STWF|" + address + "|255.255.255.0|192.168.10.1|0|0|0|" + last;
  if (!edition.empty()) line += "|" + edition;
  return line;
}

// A line as the listeners deliver it once the splitter's cap cut it.
inline std::string capped_line(const std::string& raw, std::size_t max_line) {
  LineSplitter s(LineSplitter::Options{.max_line = max_line});
  std::string out;
  s.feed(raw + "\n", [&](std::string_view l) { out = std::string(l); });
  return out;
}

inline std::vector<IdentLineCase> ident_line_cases() {
  const std::string pw = "Pw-secret-77";
  const std::string M = std::string(PASSWORD_MASK);
  const std::vector<std::string> secret = {"secret"};
  return {
      // Clean shapes: the password alone is masked.
      {"17 fields", ident_fields("Home", "homenet", pw, "1"),
       ident_fields("Home", "homenet", M, "1"), secret},
      {"17 fields, Lite", ident_fields("Home", "homenet", pw, "2"),
       ident_fields("Home", "homenet", M, "2"), secret},
      {"16 fields", ident_fields("Home", "homenet", pw, ""), ident_fields("Home", "homenet", M, ""),
       secret},
      {"16 fields, last setting 1", ident_fields("Home", "homenet", pw, "", "1"),
       ident_fields("Home", "homenet", M, "", "1"), secret},
      // A '|' in a name: the password moves to field 8, and the name's second half is masked
      // with it.
      {"16 fields, '|' in the network name", ident_fields("Home", "Ho|me", pw, ""),
       ident_fields("Home", "Ho", M, ""), secret},
      {"16 fields, '|' in the network name, last setting 1",
       ident_fields("Home", "Ho|me", pw, "", "1"), ident_fields("Home", "Ho", M, "", "1"), secret},
      {"16 fields, '|' in the device name, last setting 2",
       ident_fields("Ho|me", "homenet", pw, "", "2"),
       "VKTN-1234|Ho|me|WIFI|0.0.0.0|1.5.41|1|" + M +
           "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|2",
       secret},
      {"17 fields, '|' in the network name", ident_fields("Home", "Ho|me", pw, "1"),
       ident_fields("Home", "Ho", M, "1"), secret},
      {"17 fields, '|' in the device name", ident_fields("Ho|me", "homenet", pw, "2"),
       "VKTN-1234|Ho|me|WIFI|0.0.0.0|1.5.41|1|" + M +
           "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|2",
       secret},
      {"'|' in both names, no edition", ident_fields("Ho|me", "net|work", pw, ""),
       "VKTN-1234|Ho|me|WIFI|0.0.0.0|1.5.41|1|" + M +
           "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0",
       secret},
      {"17 fields, '|' in the password",
       ident_fields("Home", "homenet", "Pw|sec|ret|77", "1"),
       ident_fields("Home", "homenet", M, "1"),
       {"sec", "ret", "77"}},
      {"16 fields, '|' in the password",
       ident_fields("Home", "homenet", "Pw|sec|ret", ""),
       ident_fields("Home", "homenet", M, ""),
       {"sec", "ret"}},
      // Not sure of the shape: the edition field is no edition, or the settings are not where
      // they belong; everything that could hold the password goes.
      {"17 fields, unknown edition", ident_fields("Home", "homenet", pw, "x"),
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M +
           "|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|x",
       secret},
      {"17 fields, address not set", ident_fields("Home", "homenet", pw, "1", "0", ""),
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M +
           "||255.255.255.0|192.168.10.1|0|0|0|0|1",
       secret},
      {"17 fields, no settings",
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + pw + "|||||||||1",
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M, secret},
      // Stray bytes before the line.
      {"a byte before the line", "\x01" + ident_fields("Home", "homenet", pw, "1"),
       "\x01" + ident_fields("Home", "homenet", M, "1"), secret},
      {"a field before the line", "x|" + ident_fields("Home", "homenet", pw, "1"),
       "x|VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|" + M +
           "|STWF|192.168.10.99|255.255.255.0|192.168.10.1|0|0|0|0|1",
       secret},
      {"17 fields without the prefix", "X|N|W|a|v|1|net|" + pw + "|S|i|m|g|0|0|0|0|1",
       "X|N|W|a|v|1|net|" + M, secret},
      // Short and cut lines: no end to go by.
      {"ends after the mode", "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + pw + "|STWF",
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M, secret},
      {"cut in the password",
       capped_line(ident_fields("Home", "homenet", pw, "1"), 56),
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M,
       {"Pw-sec"}},
      {"cut after the password's pieces",
       capped_line(ident_fields("Home", "homenet", "P|s|e|c|r|e|t|-|7|7|x|y|z|a|b|c", "1"), 100),
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M,
       {"e|c"}},
      {"cut in the settings", capped_line(ident_fields("Home", "homenet", pw, "1"), 100),
       "VKTN-1234|Home|WIFI|0.0.0.0|1.5.41|1|homenet|" + M, secret},
  };
}

// Lines that carry no password and are logged as they are.
inline std::vector<std::string> lines_without_password() {
  return {"new namestring=VKTN-4321", "new nameble=VKTN-EMU", "VKTN-1|N|W",
          "VKTN boot banner",         "[HW SERIAL]:#?",       "WIFI-V:2.0.0|",
          "a|b|c|d|e|f|g|h|i",        "nRF chip erased",      ""};
}

}  // namespace orvane::test
