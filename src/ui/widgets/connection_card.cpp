#include "ui/widgets/connection_card.h"
