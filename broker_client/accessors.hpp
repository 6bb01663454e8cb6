#pragma once
// The request accessors of a transport: each read makes a new request object
// bound to it (a request channel or an HTTPS resource), to be called at once.
// Reading one writes nothing; `buy` also clears the transport's buy_successful.
#include <string_view>

#include "broker_client/http/resources.hpp"
#include "broker_client/ws/chanels/channel.hpp"
#include "broker_client/ws/chanels/channel_list.hpp"

namespace tarvelo::broker {

class BrokerAPI;

// The channel of an accessor name (the catalogue's names).
Channel request_channel(BrokerAPI& api, std::string_view accessor);

namespace accessors {

#define TARVELO_DECLARE_ACCESSOR(channel_class, accessor) Channel accessor(BrokerAPI& api);
TARVELO_REQUEST_CHANNELS(TARVELO_DECLARE_ACCESSOR)
#undef TARVELO_DECLARE_ACCESSOR

inline Logout logout(BrokerAPI& api) { return Logout(api); }
inline Login login(BrokerAPI& api) { return Login(api); }
inline Login2FA login_2fa(BrokerAPI& api) { return Login2FA(api); }
inline SMS_Sender send_sms_code(BrokerAPI& api) { return SMS_Sender(api); }
inline Verify verify_2fa(BrokerAPI& api) { return Verify(api); }
inline Loginv2 loginv2(BrokerAPI& api) { return Loginv2(api); }
inline Appinit appinit(BrokerAPI& api) { return Appinit(api); }
inline Token token(BrokerAPI& api) { return Token(api); }
inline Changebalance changebalance(BrokerAPI& api) { return Changebalance(api); }
inline Events events(BrokerAPI& api) { return Events(api); }
inline Buyback buyback(BrokerAPI& api) { return Buyback(api); }
inline Getprofile getprofile(BrokerAPI& api) { return Getprofile(api); }

}  // namespace accessors
}  // namespace tarvelo::broker
