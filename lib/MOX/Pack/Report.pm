package MOX::Pack::Report;
# What a packing tells its user: warnings on standard error (none with
# --quiet), the details of what was collected and why (on standard error
# with -v), both kept in a warnings file beside the output, the closing
# line, and progress on a terminal for a packing that takes more than a
# second.
use strict;
use warnings;
use IO::Select;
use POSIX ();
use Time::HiRes qw(time);

sub new {
    my ($class, $prog, $o) = @_;
    my $self = bless { prog => $prog, quiet => $o->{quiet}, verbose => $o->{verbose}, warnings => [],
                       details => [], files => 0 }, $class;
    $self->start_progress if -t STDERR && !$o->{quiet} && !$o->{verbose};
    return $self;
}

# A warning: shown unless --quiet, and kept.
sub warn {
    my ($self, $text) = @_;
    push @{ $self->{warnings} }, $text;
}

# A detail: shown with -v, and kept.
sub detail {
    my ($self, $text) = @_;
    push @{ $self->{details} }, $text;
    print STDERR "$self->{prog}: $text\n" if $self->{verbose};
}

# Several warnings of one kind: each shown with -v, else one summary line
# (the file keeps each).
sub warn_listed {
    my ($self, $summary, @items) = @_;
    return unless @items;
    if ($self->{verbose}) { $self->warn($_) for @items; return }
    $self->warn($summary);
    push @{ $self->{details} }, @items;
}

# The collector's log: details, and a count for the progress line.
sub logger {
    my ($self) = @_;
    return sub {
        $self->detail("@_");
        $self->{files}++;
        $self->phase("collecting: $self->{files} files") if $self->{files} % 10 == 0;
    };
}

sub phase {
    my ($self, $text) = @_;
    my $to = $self->{progress} or return;
    print $to "$text\n";
}

# Prints the warnings, unless --quiet.
sub show_warnings {
    my ($self) = @_;
    return if $self->{quiet};
    print STDERR "$self->{prog}: $_\n" for @{ $self->{warnings} };
}

# The warnings file, OUT.warnings: written when there is a warning, and an
# earlier one of ours removed when there is none.
sub write_warnings_file {
    my ($self, $out) = @_;
    my $file = "$out.warnings";
    my $header = "# $self->{prog}: the warnings of packing $out, then what was collected and why\n";
    unless (@{ $self->{warnings} }) {
        my $old;
        unlink $file if open($old, '<', $file) && (<$old> // '') eq $header;
        return;
    }
    open my $to, '>', $file or die "Cannot write $file: $!\n";
    print $to $header, map { "$_\n" } @{ $self->{warnings} }, '', @{ $self->{details} };
    close $to or die "Cannot write $file: $!\n";
    print STDERR "$self->{prog}: " . @{ $self->{warnings} } . " warning" . (@{ $self->{warnings} } == 1 ? '' : 's')
        . " and the details are in $file\n" unless $self->{quiet};
}

# Progress: a child process redraws one line of standard error with the
# phase, once the packing has taken a second; the phases come through a
# pipe, whose end clears the line. (The trace's time limit owns the alarm
# signal, so no timer is used here.)
sub start_progress {
    my ($self) = @_;
    pipe(my $from, my $to) or return;
    my $pid = fork;
    return unless defined $pid;
    if (!$pid) {
        close $to;
        draw_progress($self->{prog}, $from);
        POSIX::_exit(0);
    }
    close $from;
    $to->autoflush(1);
    @$self{qw(progress progress_pid)} = ($to, $pid);
}

sub draw_progress {
    my ($prog, $from) = @_;
    my ($start, $text, $buffer, $shown) = (time, 'starting', '', 0);
    my $select = IO::Select->new($from);
    while (1) {
        if ($select->can_read(0.2)) {
            last unless sysread $from, $buffer, 4096, length $buffer;
            $text = $1 while $buffer =~ s/\A([^\n]*)\n//;
        }
        next if time - $start < 1;
        print STDERR "\r$prog: $text ...\e[K";
        $shown = 1;
    }
    print STDERR "\r\e[K" if $shown;
}

# Ends the progress line.
sub done {
    my ($self) = @_;
    my $to = delete $self->{progress} or return;
    close $to;
    waitpid delete $self->{progress_pid}, 0;
}

1;
