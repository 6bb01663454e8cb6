/*
 * Turns a call on a request channel into one websocket request. Channel::call binds positional and
 * named arguments to the row's parameter list and fills defaults. It then either runs the row's
 * builder or builds the message generically: field_value computes each field and build_generic_msg
 * arranges them by the row's shape. For a generic row, the row's id rule picks the request id. The
 * message goes out through send_websocket_request, and the call returns the built result. Rows are
 * found by accessor or class name through indexes over request_channels that are built on first
 * use.
 */
#include "broker_client/ws/chanels/channel.hpp"

#include <stdexcept>
#include <unordered_map>

namespace tarvelo::broker {

Json field_value(const FieldSpec& field, const CallContext& ctx) {
  if (field.arg == FieldSpec::kBalanceId) return selected_balance_id();
  if (field.arg == FieldSpec::kConstant) return field.constant;
  const Json& v = ctx.arg(static_cast<size_t>(field.arg));
  switch (field.conv) {
    case Conv::raw: return v;
    case Conv::integer: return to_integer(v);
    case Conv::floating: return to_floating(v);
    case Conv::text: return to_text(v);
    case Conv::truth: return to_truth(v);
    case Conv::lower: return to_lower_text(v);
    case Conv::one_list: return Json::array({v});
    case Conv::minutes: return to_integer(v) * 60;
  }
  return v;
}

Json build_generic_msg(const CallContext& ctx) {
  const ChannelRow& row = ctx.row;
  // Every conversion (and the balance read) happens before the msg exists.
  Json fields = Json::object();
  // A later field with the same key overwrites an earlier one.
  for (const auto& f : row.fields) fields[f.key] = field_value(f, ctx);

  Json msg = Json::object();
  auto put_version = [&] {
    // An empty version leaves the key out entirely.
    if (!row.version.empty()) msg["version"] = row.version;
  };
  auto params = [&] { return Json{{"routingFilters", fields}}; };
  // The shapes differ in which keys appear and the order they are written in; direct sends the
  // fields object itself, and name_version_body drops the body when row.body is false.
  switch (row.shape) {
    case Shape::direct:
      return fields;
    case Shape::name_version_body:
      msg["name"] = row.inner;
      put_version();
      if (row.body) msg["body"] = fields;
      return msg;
    case Shape::body_name_version:
      msg["body"] = fields;
      msg["name"] = row.inner;
      put_version();
      return msg;
    case Shape::name_body_version:
      msg["name"] = row.inner;
      msg["body"] = fields;
      put_version();
      return msg;
    case Shape::name_params_version:
      msg["name"] = row.inner;
      msg["params"] = params();
      put_version();
      return msg;
    case Shape::name_version_params:
      msg["name"] = row.inner;
      put_version();
      msg["params"] = params();
      return msg;
  }
  return msg;
}

Json Channel::call(const std::vector<Json>& args, const Json& named) const {
  const ChannelRow& row = *row_;
  // Surplus positional arguments fail before anything is bound.
  if (args.size() > row.params.size())
    throw ChannelError(row.channel + " takes at most " + std::to_string(row.params.size()) + " arguments");
  CallContext ctx{row, {}, settings_};
  ctx.args.resize(row.params.size());
  std::vector<bool> given(row.params.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    ctx.args[i] = args[i];
    given[i] = true;
  }
  // A null or array value for the named arguments is rejected as well.
  if (!named.is_object()) throw ChannelError(row.channel + ": named arguments must be an object");
  for (auto it = named.begin(); it != named.end(); ++it) {
    size_t i = 0;
    while (i < row.params.size() && row.params[i].name != it.key()) ++i;
    if (i == row.params.size()) throw ChannelError(row.channel + ": unknown argument " + it.key());
    // A parameter given both by position and by name is an error.
    if (given[i]) throw ChannelError(row.channel + ": argument " + it.key() + " given twice");
    ctx.args[i] = it.value();
    given[i] = true;
  }
  // Omitted optional parameters take their defaults: Unsubscribe called with only an active id
  // gets size 1.
  for (size_t i = 0; i < row.params.size(); ++i) {
    if (given[i]) continue;
    if (row.params[i].required) throw ChannelError(row.channel + ": missing argument " + row.params[i].name);
    ctx.args[i] = row.params[i].default_value;
  }

  Built built;
  // A builder sets its own request id and result; the row's id rule applies only to generic rows.
  if (row.builder) {
    built = row.builder(ctx);
  } else {
    built.msg = build_generic_msg(ctx);
    switch (row.id_rule) {
      // The id stays at the Built default, so Base falls back to the clock-digit id when that
      // default is the empty text.
      case IdRule::clock: break;
      case IdRule::random_100000_text:
        built.request_id = free_random_request_id(0, 100000);
        built.result = built.request_id;
        break;
      case IdRule::clock_digits_text:
        built.request_id = free_clock_digits_text();
        built.result = built.request_id;
        break;
    }
  }
  send_websocket_request(row.envelope, built.msg, built.request_id, built.no_force_send);
  return built.result;
}

namespace {

using RowIndex = std::unordered_map<std::string_view, const ChannelRow*>;

RowIndex build_index(bool by_accessor) {
  RowIndex m;
  // emplace keeps the first row for a repeated name; the string_view keys point into the rows,
  // which are never destroyed.
  for (const auto& row : request_channels()) m.emplace(by_accessor ? row.accessor : row.channel, &row);
  return m;
}

}  // namespace

// The indexes are never destroyed, like the rows they point into.
const ChannelRow* channel_row_by_accessor(std::string_view accessor) {
  static const auto* index = new RowIndex(build_index(true));
  auto it = index->find(accessor);
  return it == index->end() ? nullptr : it->second;
}

const ChannelRow* channel_row_by_class(std::string_view channel_class) {
  static const auto* index = new RowIndex(build_index(false));
  auto it = index->find(channel_class);
  return it == index->end() ? nullptr : it->second;
}

// An unknown accessor throws std::out_of_range rather than returning a channel.
Channel make_channel(RequestSender& api, std::string_view accessor, ChannelSettings settings) {
  const ChannelRow* row = channel_row_by_accessor(accessor);
  if (!row) throw std::out_of_range("unknown request channel accessor " + std::string(accessor));
  return Channel(api, *row, settings);
}

}  // namespace tarvelo::broker
