// Socket.IO packets in and out of Engine.IO messages.
#include "packet.h"

#include <gtest/gtest.h>

namespace {
using namespace sio::detail;

// DecodeSio takes the text without Engine.IO's leading "4", which EncodeSio does write.
// "3/chat,7[null,\"refused\"]" splits into type 3, namespace "/chat" up to the comma, id 7 and the
// array.
TEST(SioPacket, DecodesWhatTheServerSends) {
  struct Case {
    const char* text;
    int type;
    std::string nsp;
    // -1 stands for no id, since 0 is a real one: "30[...]" is the ack for id 0.
    int64_t id;
    const char* data;  // compact JSON, or nullptr for none
  } cases[] = {
      {"0{\"sid\":\"abc\"}", SIO_CONNECT, "/", -1, "{\"sid\":\"abc\"}"},
      {"0/admin,{\"sid\":\"x\"}", SIO_CONNECT, "/admin", -1, "{\"sid\":\"x\"}"},
      {"1", SIO_DISCONNECT, "/", -1, nullptr},
      {"2[\"decisionAddress\",{\"url\":\"wss://a:1\"}]", SIO_EVENT, "/", -1,
       "[\"decisionAddress\",{\"url\":\"wss://a:1\"}]"},
      {"212[\"ask\"]", SIO_EVENT, "/", 12, "[\"ask\"]"},
      {"30[\"token ok\"]", SIO_ACK, "/", 0, "[\"token ok\"]"},
      {"3/chat,7[null,\"refused\"]", SIO_ACK, "/chat", 7, "[null,\"refused\"]"},
      {"4{\"message\":\"no\"}", SIO_CONNECT_ERROR, "/", -1, "{\"message\":\"no\"}"},
      {"51-[\"bin\",{\"_placeholder\":true,\"num\":0}]", SIO_BINARY_EVENT, "/", -1,
       "[\"bin\",{\"_placeholder\":true,\"num\":0}]"},
  };
  for (const auto& c : cases) {
    SioPacket p;
    ASSERT_TRUE(DecodeSio(c.text, &p)) << c.text;
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(p.nsp, c.nsp) << c.text;
    EXPECT_EQ(p.id, c.id) << c.text;
    // Compared as text, so the expected JSON must match WriteJson's spacing exactly.
    if (c.data)
      EXPECT_EQ(WriteJson(p.data), c.data) << c.text;
    else
      EXPECT_TRUE(p.data.isNull()) << c.text;
  }
}

TEST(SioPacket, RefusesMalformedPackets) {
  // An event needs a non-empty array starting with a string, an ack needs an id and an array, and
  // type 5 needs its attachment count. The last id has 16 digits and is refused although int64_t
  // could hold it.
  for (const char* bad :
       {"", "7", "x", "2", "2{}", "2[]", "2[1,2]", "3[\"no id\"]", "30{}", "2[\"a\"",
        "2[\"a\"] trailing", "5[\"no count\"]", "31234567890123456[\"too long an id\"]"}) {
    SioPacket p;
    EXPECT_FALSE(DecodeSio(bad, &p)) << bad;
  }
}

TEST(SioPacket, EncodesEventsAcksAndConnects) {
  Json::Value ev(Json::arrayValue);
  ev.append("token");
  Json::Value o(Json::objectValue);
  o["lessonId"] = "l-\xE4\xB8\xAD";  // UTF-8 travels as is
  o["uid"] = 5;
  ev.append(o);
  // "423" is Engine.IO message 4, event 2, id 3.
  EXPECT_EQ(EncodeSio(SIO_EVENT, "/", 3, &ev),
            "423[\"token\",{\"lessonId\":\"l-\xE4\xB8\xAD\",\"uid\":5}]");
  EXPECT_EQ(EncodeSio(SIO_CONNECT, "/", -1, nullptr), "40");
  // The comma closes a named namespace even with no data after it; "/" is left out altogether.
  EXPECT_EQ(EncodeSio(SIO_CONNECT, "/admin", -1, nullptr), "40/admin,");
  Json::Value none(Json::arrayValue);
  // An empty array is still written as "[]", while nullptr writes nothing.
  EXPECT_EQ(EncodeSio(SIO_ACK, "/", 9, &none), "439[]");
  EXPECT_EQ(EncodeSio(SIO_DISCONNECT, "/", -1, nullptr), "41");
}

}  // namespace
