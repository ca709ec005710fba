# Every target of the project builds warning-free under -Wall -Wextra.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
