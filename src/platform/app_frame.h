// What the process entry needs of the frame (one include for src/lib.cpp).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "config.h"
#include "platform/deep_link.h"
#include "platform/embedded.h"
#include "platform/frame.h"
#include "platform/services.h"
#include "util/crypto.h"
