/*
 * Pins down how MaskSecrets replaces secret values with *** and which names IsSecretKey counts as
 * secret. A table of exact input and output pairs covers whole JSON, JSON held in strings, query
 * strings and truncated text. Two name lists then probe the classifier directly, and a last test
 * stresses depth and size. The tests share no state, so they can run in any order.
 */
#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MaskSecrets, MasksEverySecretMemberWhateverItsValue) {
  // Whole JSON that gets masked has its members in byte order, capitals first: accessToken,
  // Password, AccessKeySecret comes back as AccessKeySecret, Password, accessToken. A final
  // newline survives. Cut-off text keeps its order and escaped names instead, and an unfinished
  // secret value becomes a closed "***".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Ordinary texts come back byte for byte.
      {"{\"MsgType\":\"vantor\",\"userId\":\"13800000000\"}\n",
       "{\"MsgType\":\"vantor\",\"userId\":\"13800000000\"}\n"},
      {"{\"MsgType\": \"hide\"}", "{\"MsgType\": \"hide\"}"},
      {"{\"eid\":\"token_expired\",\"ep\":\"\"}", "{\"eid\":\"token_expired\",\"ep\":\"\"}"},
      {"{\"note\":\"token\"}", "{\"note\":\"token\"}"},  // a value that names a key stays
      {"https://h/tracker/record", "https://h/tracker/record"},
      {"not json \"token\"", "not json \"token\""},
      {"", ""},
      // JSON texts: every value type, any letter case, written compactly once masked.
      {"{\"MsgType\":\"uploadFile\",\"userPsw\":\"hunter2\",\"userName\":\"a\"}\n",
       "{\"MsgType\":\"uploadFile\",\"userName\":\"a\",\"userPsw\":\"***\"}\n"},
      {"{\"token\" : \"a\\\"b\", \"x\":1}", "{\"token\":\"***\",\"x\":1}"},
      {"{\"accessToken\":12345,\"Password\":true,\"AccessKeySecret\":null}",
       "{\"AccessKeySecret\":\"***\",\"Password\":\"***\",\"accessToken\":\"***\"}"},
      {"{\"token\":[\"a\",\"b\"],\"password\":{\"plain\":\"p\"}}",
       "{\"password\":\"***\",\"token\":\"***\"}"},
      {"{\"tencentSign\":\"s1\",\"userSig\":\"s2\",\"credential\":\"c\",\"key\":\"k\","
       "\"sign\":\"g\",\"AUTH\":\"a\",\"roomId\":\"7\"}",
       "{\"AUTH\":\"***\",\"credential\":\"***\",\"key\":\"***\",\"roomId\":\"7\",\"sign\":\"***\","
       "\"tencentSign\":\"***\",\"userSig\":\"***\"}"},
      // A name written with escapes is still that name.
      {"{\"\\u0074oken\":\"t\",\"pass\\u0077ord\":\"p\"}",
       "{\"password\":\"***\",\"token\":\"***\"}"},
      // Nested objects and arrays, and JSON texts inside string values.
      {"{\"a\":[{\"b\":{\"userPsw\":\"p\"}}]}", "{\"a\":[{\"b\":{\"userPsw\":\"***\"}}]}"},
      {"{\"ep\":\"{\\\"token\\\":\\\"t\\\"}\"}", "{\"ep\":\"{\\\"token\\\":\\\"***\\\"}\"}"},
      // Not whole JSON: query strings, form bodies, texts cut short.
      {"https://h/api?access_token=abc", "https://h/api?access_token=***"},
      {"https://h/api?a=1&access_token=abc&b=2", "https://h/api?a=1&access_token=***&b=2"},
      {"https://h/api?Token=abc", "https://h/api?Token=***"},
      {"userName=n&password=p", "userName=n&password=***"},
      {"a=1&psw=x y", "a=1&psw=*** y"},
      {"{\"userPsw\":\"unterminated", "{\"userPsw\":\"***\""},
      {"{\"token\":[\"a\",{\"b\":\"]\"}],\"x\":1", "{\"token\":\"***\",\"x\":1"},
      {"{\"x\":1,\"\\u0074oken\":{\"a\":\"cut", "{\"x\":1,\"\\u0074oken\":\"***\""},
      {"{\"tencentSign\":\"s\",\"cut", "{\"tencentSign\":\"***\",\"cut"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

TEST(MaskSecrets, KnowsSecretNamesFromOrdinaryOnes) {
  for (const char* name :
       {"password", "userPsw", "PWD", "access_token", "accessToken", "secret", "AccessKeySecret",
        "signature", "tencentSign", "userSig", "credential", "credentials", "key", "apiKey",
        "private-key", "sign", "auth", "Authorization", "token"})
    EXPECT_TRUE(IsSecretKey(name)) << name;
  // Near misses matter here: "signal" starts with "sign" and "keys" with "key", so a plain prefix
  // or substring match on those short words would fail.
  for (const char* name :
       {"MsgType", "lessonId", "userId", "userName", "mobile", "FilePath", "code", "errMsg", "Data",
        "nodePerf", "url", "delay", "HostUrl", "roomId", "signal", "keys", "eid", "ep"})
    EXPECT_FALSE(IsSecretKey(name)) << name;
}

TEST(MaskSecrets, DeeplyNestedAndHugeTextsAreHandled) {
  // None of these brackets is closed, so the text is not valid JSON and must come back unchanged,
  // without the depth exhausting the stack.
  std::string deep(100000, '[');
  EXPECT_EQ(MaskSecrets(deep), deep);
  std::string many = "{";
  for (int i = 0; i < 10000; ++i)
    many += "\"token" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Each loop pass leaves a trailing comma; this harmless last member makes the object valid JSON.
  many += "\"x\":0}";
  const std::string masked = MaskSecrets(many);
  // Absence of the plain value alone would also hold if the member were dropped, so the next check
  // requires the masked member too.
  EXPECT_EQ(masked.find("\"token9999\":9999"), std::string::npos);
  EXPECT_NE(masked.find("\"token9999\":\"***\""), std::string::npos);
}

}  // namespace
