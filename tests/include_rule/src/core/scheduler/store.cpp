#include "core/storage/sqlite/connection.hpp"
