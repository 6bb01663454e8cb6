#pragma once
// Request channels as rows: one mechanism builds every request kind from its
// row (envelope, inner name, version, key order, body fields with their
// conversions); kinds whose body has logic carry a small builder instead.
// A channel object is made per call by an accessor and keeps nothing.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker_client/ws/chanels/base.hpp"

namespace tarvelo::broker {

// Broker-dependent behaviour of some channels, taken from the broker profile.
struct ChannelSettings {
  bool candles_split_normalization = false;  // "get-candles" body (Exnova)
  bool buyv3_returns_expiry = true;          // false for Exnova: Buyv3 returns nothing
};

// How a body value is made from a call argument.
enum class Conv {
  raw,       // unchanged
  integer,   // whole number
  floating,  // floating number
  text,      // text
  truth,     // boolean
  lower,     // lower-case text
  one_list,  // a one-element list holding the value unchanged
  minutes,   // minutes -> whole seconds (times 60)
};

struct FieldSpec {
  static constexpr int kConstant = -1;
  static constexpr int kBalanceId = -2;  // selected balance id, as an integer
  std::string key;
  int arg = kConstant;
  Conv conv = Conv::raw;
  Json constant = nullptr;
};

// Where the fields go and in which order the members of msg are written.
enum class Shape {
  name_version_body,    // {name, [version], [body]}
  body_name_version,    // {body, name, version}
  name_body_version,    // {name, body, [version]}
  name_params_version,  // {name, params: {routingFilters}, [version]}
  name_version_params,  // {name, version, params: {routingFilters}}
  direct,               // msg holds the fields themselves
};

// How the request id is made when no builder decides it.
enum class IdRule {
  clock,                // the channel base's clock-digit id
  random_100000_text,   // random 0..100000 as text, returned to the caller
  clock_digits_text,    // clock digits as text (leading zeros kept), returned
};

struct ParamSpec {
  std::string name;
  bool required = true;
  Json default_value = nullptr;
};

struct ChannelRow;

// The arguments of one call, defaults filled in, by position of the row's params.
struct CallContext {
  const ChannelRow& row;
  std::vector<Json> args;
  const ChannelSettings& settings;
  const Json& arg(size_t i) const { return args.at(i); }
};

// What a builder produces: msg, the request id to hand to the base (the empty
// text for the clock-digit id), the call's result and the send mode.
struct Built {
  Json msg;
  Json request_id = "";
  Json result = nullptr;
  bool no_force_send = true;
};
using Builder = Built (*)(const CallContext&);

struct ChannelRow {
  std::string channel;   // class name
  std::string accessor;  // accessor of BrokerAPI
  std::string envelope;  // envelope name
  std::string inner;     // inner or stream name ("" for direct kinds)
  std::string version;   // "" when none is sent
  Shape shape = Shape::name_version_body;
  bool body = true;      // name_version_body only: send a body
  std::vector<ParamSpec> params;
  std::vector<FieldSpec> fields;
  IdRule id_rule = IdRule::clock;
  Builder builder = nullptr;  // set where the body has logic
};

class Channel : public Base {
 public:
  Channel(RequestSender& api, const ChannelRow& row, ChannelSettings settings = {})
      : Base(api), row_(&row), settings_(settings) {}

  // The envelope name.
  const std::string& name() const { return row_->envelope; }
  const ChannelRow& row() const { return *row_; }

  // Builds msg from the arguments and writes the frame. Returns null, or the
  // request id for the channels that make one, or what the kind's row says.
  template <typename... A>
  Json operator()(A&&... args) const {
    return call(std::vector<Json>{Json(std::forward<A>(args))...});
  }
  // Positional arguments, then named ones (an object of parameter names).
  Json call(const std::vector<Json>& args, const Json& named = Json::object()) const;

 private:
  const ChannelRow* row_;
  ChannelSettings settings_;
};

// The 55 request kinds in catalogue order.
const std::vector<ChannelRow>& request_channels();
// The row of an accessor name or of a channel class name; nullptr when unknown.
const ChannelRow* channel_row_by_accessor(std::string_view accessor);
const ChannelRow* channel_row_by_class(std::string_view channel_class);
// A new channel bound to `api`; an unknown accessor is a programming error
// and throws std::out_of_range.
Channel make_channel(RequestSender& api, std::string_view accessor, ChannelSettings settings = {});

// Builds the msg of a row from resolved arguments (the generic mechanism).
Json build_generic_msg(const CallContext& ctx);
// The value of one field.
Json field_value(const FieldSpec& field, const CallContext& ctx);

}  // namespace tarvelo::broker
