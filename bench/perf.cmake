# Load tools for scripts/bench.sh: an MCP server that answers fast (and on timers) and a client
# that holds thousands of calls open at once.
add_executable(load-mcp-server load-mcp-server/load_mcp_server.cpp)
target_link_libraries(load-mcp-server PRIVATE mhb_json mhb_boost mhb_warnings)

add_executable(many-calls many-calls/many_calls.cpp)
target_link_libraries(many-calls PRIVATE mhb_boost mhb_warnings)

# Counts the heap allocations of a process it is preloaded into (the per-call costs of the table).
add_library(alloc-count SHARED alloc-count/alloc_count.cpp)
target_link_libraries(alloc-count PRIVATE mhb_warnings)
