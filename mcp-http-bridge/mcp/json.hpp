// The JSON the MCP layer speaks, under the name the bundled demo server includes it by.
#pragma once

#include "mcp-http-bridge/json/json.hpp"
