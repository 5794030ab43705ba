# An allocation-heavy workload in perl: hashes of strings built, sorted and joined, by one
# interpreter or by several threads at once (each an interpreter of its own). Prints a digest.
#   perl allocation_heavy.pl [threads]
use strict;
use warnings;
use Digest::MD5 qw(md5_hex);

sub work {
    my ($seed) = @_;
    my %words;
    my $x = $seed;
    for my $i (1 .. 60_000) {
        $x = ($x * 1103515245 + 12345) % 2147483648;
        my $key = sprintf("w%07d-%d", $x % 1_000_000, $i % 13);
        push @{ $words{$key} }, $i;
    }
    my @keys = sort { scalar(@{ $words{$b} }) <=> scalar(@{ $words{$a} }) || $a cmp $b } keys %words;
    my $text = join(",", map { "$_=" . join(":", @{ $words{$_} }) } @keys[0 .. 999]);
    my @parts = split /,/, $text;
    return md5_hex(join("|", scalar(@keys), scalar(@parts), $text));
}

my $threads = shift // 1;
if ($threads > 1) {
    require threads;
    my @running = map { my $s = $_; threads->create(sub { work($s) }) } 1 .. $threads;
    print "thread $_: ", $running[$_ - 1]->join(), "\n" for 1 .. $threads;
} else {
    print "digest: ", work(1), "\n";
}
