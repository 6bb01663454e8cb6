#pragma once
// The user interrupt lives in foundation so that every layer can give way to it.
#include "foundation/interrupt.hpp"
