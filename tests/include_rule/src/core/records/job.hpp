#pragma once

#include "core/scheduler/store.hpp"
