#pragma once
// Everything an application of the OPC UA server layer includes.
#include "opcua/address_space.h"
#include "opcua/node_manager.h"
#include "opcua/security_policy.h"
#include "opcua/server_application.h"
#include "opcua/server_config.h"
#include "opcua/session.h"
#include "opcua/ua_mutex.h"
#include "opcua/ua_status.h"
#include "opcua/ua_types.h"
