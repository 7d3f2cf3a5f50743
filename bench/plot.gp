# Throughput against ports and against picture size; run by scripts/bench
# with dir set to the output folder.
set terminal pngcairo size 1200,500 font ",10" noenhanced
set output dir."/throughput.png"
set multiplot layout 1,2
set grid
set key top left

set title "Push and poll, P ports each on its own thread (64 KiB pictures)"
set xlabel "ports"
set ylabel "million packets per second (all ports)"
set logscale x 2
plot dir."/scale.dat" using 1:2 with linespoints lw 2 title "module, measured", \
     dir."/scale.dat" using 1:3 with lines dt 2 title "single port x min(P, cores)"

set title "Push path end to end, one port"
set xlabel "picture size"
set ylabel "GB per second"
set logscale x 2
set xtics ("1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, \
           "256 KiB" 262144, "1 MiB" 1048576, "2 MiB" 2097152)
set yrange [0:*]
set key bottom left
plot dir."/push.dat" using 1:2 with linespoints lw 2 title "module", \
     dir."/push.dat" using 1:4 with linespoints title "floor: 3 copies via ZELT_memcpy + locks", \
     dir."/push.dat" using 1:5 with linespoints title "floor, header inline, C library copies", \
     dir."/push.dat" using 1:3 with linespoints title "3 copies, no lock"
unset multiplot
