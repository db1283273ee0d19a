# The production relay host completes the default endpoint wss://<host>/browser/v2/socket.
# A value that cannot form a valid URL stops the configure step rather than failing at run time.
function(rh_check_relay_host value)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  if(NOT value MATCHES "^${label}(\\.${label})*(:[0-9]+)?$")
    message(FATAL_ERROR "RH_RELAY_HOST='${value}' does not form a valid relay URL host")
  endif()
  if(value MATCHES ":([0-9]+)$")
    if(CMAKE_MATCH_1 LESS 1 OR CMAKE_MATCH_1 GREATER 65535)
      message(FATAL_ERROR "RH_RELAY_HOST='${value}' has a port outside 1-65535")
    endif()
  endif()
endfunction()
