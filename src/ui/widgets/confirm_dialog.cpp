#include "ui/widgets/confirm_dialog.h"
