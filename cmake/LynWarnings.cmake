# Warnings for the project's own targets (not for third-party code).
function(lyn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(LYN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
