# Three stacked panels: the spoken input, and the same stretch after 3-bit and after 2-bit ZyXEL
# ADPCM coding and decoding. Called by plot_codec.sh:
#   gnuplot -c plot_codec.gp INPUT.wav INPUT_RATE BACK3.wav BACK2.wav START WINDOW OUTPUT.png
# INPUT is 16-bit mono PCM; the decoded files are 8-bit mono PCM at 9600 Hz. Every panel shows
# 8-bit sample values (silence at 128), the input scaled down to them.

input = ARG1; rate = ARG2 + 0; back3 = ARG3; back2 = ARG4
t0 = ARG5 + 0; t1 = t0 + ARG6; output = ARG7

set terminal pngcairo size 1200,780 font "sans,10"
set output output
set multiplot layout 3,1 title "What the ZyXEL codec does to speech (voxmill, ROM version 6.11)"
set xrange [t0:t1]
set yrange [0:255]
set ytics 0,64,256
set grid
set key top right
set lmargin 8
set ylabel "sample"

# The 44-byte header is skipped; a WAV file is little-endian.
set title sprintf("Input: espeak-ng, %d Hz, 16-bit", rate)
plot input binary skip=44 format="%int16" endian=little \
       using ($0 / rate):($1 / 256.0 + 128) with lines lc rgb "#303030" title "input"

set title "After 3-bit coding (9600 Hz, 28.8 kbit/s)"
plot input binary skip=44 format="%int16" endian=little \
       using ($0 / rate):($1 / 256.0 + 128) with lines lc rgb "#a8a8a8" title "input", \
     back3 binary skip=44 format="%uchar" \
       using ($0 / 9600.0):1 with lines lc rgb "#1f5fbf" title "decoded"

set title "After 2-bit coding (9600 Hz, 19.2 kbit/s)"
set xlabel "time (s)"
plot input binary skip=44 format="%int16" endian=little \
       using ($0 / rate):($1 / 256.0 + 128) with lines lc rgb "#a8a8a8" title "input", \
     back2 binary skip=44 format="%uchar" \
       using ($0 / 9600.0):1 with lines lc rgb "#bf3f1f" title "decoded"

unset multiplot
