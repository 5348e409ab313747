#include "ui/host_key_dialog.h"
