#include "ui/new_connection_dialog.h"
