// How much of each message to and from the MCP server the diagnostic log shows
// (BRIDGE_LOG_MESSAGES): the settings choose it, the bridge follows it.
#pragma once

namespace mcpbridge {

enum class MessageLog {
  Full,     // each request line and each result in full
  Summary,  // the method, id, tool and size of a request; the outcome and size of an answer
  Off,      // no line per message (start-up and fault lines stay)
};

}  // namespace mcpbridge
