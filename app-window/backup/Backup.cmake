# "Back Up This Tavrin…" of the main app: the copy engine and the flow without windows, and
# the dialogs over them. Like the app, it links the protocol and Qt, never the host.
file(GLOB TAVRIN_APP_BACKUP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(tavrin_app_backup STATIC ${TAVRIN_APP_BACKUP_SOURCES})
set_target_properties(tavrin_app_backup PROPERTIES UNITY_BUILD OFF)
target_include_directories(tavrin_app_backup PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavrin_app_backup PUBLIC tavrin_protocol Qt6::Widgets Qt6::Core Threads::Threads)

if(TAVRIN_TESTS)
  file(GLOB TAVRIN_APP_BACKUP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/appwindow/backup/*.cpp)
  add_executable(tavrin_app_backup_tests ${TAVRIN_APP_BACKUP_TEST_SOURCES})
  set_target_properties(tavrin_app_backup_tests PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(tavrin_app_backup_tests PRIVATE tavrin_app_backup GTest::gtest GTest::gtest_main)
  gtest_discover_tests(tavrin_app_backup_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
