#pragma once
// The settings' secrets (the password, USER:PASSWORD, the token) in every form a server may quote
// them back in: as they are, base64 (the value of "Authorization: Basic", in either alphabet, at
// any offset in a longer base64 text, with or without padding; that value in base64 again, as a
// server that encodes the whole request has it), and each character of these also
// percent-escaped, "+" for a space, JSON-escaped (\uXXXX, \/) or an HTML entity. Hidden takes
// them out of a server's text before it is shown.
//
// What it does not find: a secret otherwise transformed (hashed, cut into pieces, encoded in
// other ways or more often); a secret of one or two bytes in base64, which would match almost any
// base64 text.
#include <string>
#include <string_view>
#include <vector>

#include "influx/InfluxSettings.h"

class InfluxSecrets {
 public:
  InfluxSecrets() = default;
  explicit InfluxSecrets(const InfluxSettings& settings);

  // `text` with each form of a secret in it replaced by "***" (a base64 one with the whole base64
  // word around it). `cutShort`: `text` is the beginning of a longer text, so that a secret may
  // be cut off at its end; a beginning of one there is taken out too.
  std::string Hidden(std::string_view text, bool cutShort = false) const;

 private:
  struct Form {
    std::string text;
    bool base64 = false;
  };
  std::vector<Form> forms_;
};
