<div> $a = f(1); # c
 /* open </script>
