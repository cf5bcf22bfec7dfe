// TODO(remove): forwarding header, kept only while files under updater/shell/
// still include the old path. The settings store lives in common/settings/.
#pragma once
#include "common/settings/settings_store.h"
