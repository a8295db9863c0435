// What the application's start needs of the frame: its one include from
// outside the framework layer (src/app_start.cpp). No GTK here.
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
