#include "core/connection_store.h"
