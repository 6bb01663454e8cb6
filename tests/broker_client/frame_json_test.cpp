/*
 * Checks the JSON text the client writes for frames. shortest_double prints a double in the
 * shortest form that reads back to the same value, in the form Python's repr uses. dump_frame
 * writes ordered JSON with ", " and ": " separators and escapes everything outside ASCII.
 * dump_envelope writes a name, msg and request_id triple as the same text dump_frame gives for the
 * object built from them.
 */
#include "broker_client/ws/frame_json.hpp"
#include "foundation/number_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tarvelo::broker {
namespace {

// Integral values keep a trailing ".0". Exponent form starts at 1e16 and below 0.0001, with a sign
// and at least two exponent digits, as "1e-05" shows. The largest double still prints all 17
// significant digits.
TEST(ShortestDouble, PythonReprForms) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {2.0, "2.0"},        {12.5, "12.5"},     {0.1, "0.1"},        {100000.0, "100000.0"},
      {1e16, "1e+16"},     {1.5e20, "1.5e+20"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-3.25, "-3.25"},    {0.0, "0.0"},        {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1234567.125, "1234567.125"}, {1700000000.0123, "1700000000.0123"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_double(c.v), c.text) << c.text;
}

// Keys come out in insertion order, not sorted. The double 2.0 keeps its ".0" while the integer 60
// does not, and booleans and null are written as JSON literals.
TEST(FrameJson, EnvelopeFormAndEscapes) {
  nlohmann::ordered_json msg;
  msg["name"] = "sendMessage";
  msg["msg"] = {{"name", "get-candles"}, {"version", "2.0"},
                {"body", {{"active_id", 76}, {"size", 60}, {"to", 1.5}, {"count", 2.0}, {"on", true}, {"x", nullptr}}}};
  msg["request_id"] = "";
  EXPECT_EQ(dump_frame(msg),
            "{\"name\": \"sendMessage\", \"msg\": {\"name\": \"get-candles\", \"version\": \"2.0\", "
            "\"body\": {\"active_id\": 76, \"size\": 60, \"to\": 1.5, \"count\": 2.0, \"on\": true, \"x\": null}}, "
            "\"request_id\": \"\"}");
  nlohmann::ordered_json s = "Olá\n\"é\" 😀\\";
  EXPECT_EQ(dump_frame(s), "\"Ol\\u00e1\\n\\\"\\u00e9\\\" \\ud83d\\ude00\\\\\"");
  // Arrays use the same ", " separator, and an empty object is "{}" with no space inside.
  EXPECT_EQ(dump_frame(nlohmann::ordered_json::array({1, "a", -2})), "[1, \"a\", -2]");
  EXPECT_EQ(dump_frame(nlohmann::ordered_json::object()), "{}");
}

}  // namespace
}  // namespace tarvelo::broker

namespace tarvelo::broker {
namespace {

// The envelope written from its parts is the envelope object's own text.
TEST(FrameJson, EnvelopeFromItsPartsIsTheEnvelopesText) {
  const nlohmann::ordered_json nested = {{"name", "get-balances"},
                                         {"version", "1.0"},
                                         {"body", {{"types_ids", {1, 4, 2, 6}}, {"z", 2.0}, {"a", "é"}}}};
  // The cases cover a nested object with a string id, a string msg with an integer id, a null msg
  // and id under a non-ASCII name, and an array msg with a double id.
  for (const auto& [name, msg, id] : {std::tuple{std::string("sendMessage"), nested, nlohmann::ordered_json("7")},
                                      {"ssid", nlohmann::ordered_json("token"), nlohmann::ordered_json(12)},
                                      {"nomé", nlohmann::ordered_json(), nlohmann::ordered_json()},
                                      {"subscribeMessage", nlohmann::ordered_json::array({1, "x"}), 3.5}}) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["name"] = name;
    envelope["msg"] = msg;
    envelope["request_id"] = id;
    EXPECT_EQ(dump_envelope(name, msg, id), dump_frame(envelope)) << name;
  }
}

}  // namespace
}  // namespace tarvelo::broker
