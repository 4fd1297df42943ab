/* The service every supervisor in the comparison runs: writes its pid to the
 * file it is given (whole, by rename, so a reader never sees half of it),
 * then waits for a signal. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.new", argv[1]);
  FILE *out = fopen(temporary, "w");
  if (!out) return 1;
  fprintf(out, "%d\n", (int)getpid());
  if (fclose(out) != 0 || rename(temporary, argv[1]) != 0) return 1;
  for (;;) pause();
}
