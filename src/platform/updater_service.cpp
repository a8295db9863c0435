#include "platform/updater_service.h"
