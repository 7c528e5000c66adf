package MOX::Filter;
# A chain of named source filters (classes MOX::Filter::<name>) applied in
# order to a text in memory or to a file's content.
use strict;

sub new {
    my ($class, @names) = @_;
    for my $name (@names) {
        my $file = "MOX/Filter/$name.pm";
        $file =~ s{::}{/}g;
        require $file;
    }
    return bless [@names], ref $class || $class;
}

sub apply {
    my ($self, $source, $name) = @_;
    my $filename = defined $name && length $name ? $name : '-e';
    unless (ref $source) {
        ($filename, $name) = ($source, $source) unless defined $name && length $name;
        open my $fh, '<', $source or die "$!\n";
        binmode $fh;
        my $text = do { local $/; <$fh> };
        $text = '' unless defined $text;
        return \$text if $text eq '';
        $source = \$text;
    }
    for my $filter (@$self) {
        "MOX::Filter::$filter"->new->apply($source, $filename, $name);
    }
    return $source;
}

1;

__END__

=head1 NAME

MOX::Filter - apply a chain of source filters

=head1 SYNOPSIS

    my $text = MOX::Filter->new('PodStrip')->apply(\$source, 'Foo.pm');

=cut
