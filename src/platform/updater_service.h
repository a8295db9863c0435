// Update checks and installs against the packaged update endpoint.
#pragma once
