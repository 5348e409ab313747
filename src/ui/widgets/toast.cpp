#include "ui/widgets/toast.h"
