#pragma once
// Candles come from the broker facade; the analysis uses the same record.
#include "broker_client/candle_record.hpp"
