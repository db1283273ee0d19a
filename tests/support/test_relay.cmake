# The scriptable WebSocket relay for tests, with the controller's proof helpers. Beast stays in
# this one library so that the tests using it compile quickly.
rh_library(rh_test_relay
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/test_relay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/self_signed.cpp
  LINK rh_platform nlohmann_json::nlohmann_json Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
