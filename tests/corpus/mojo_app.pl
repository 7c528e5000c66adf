# A Mojolicious application: commands loaded by name, templates rendered with
# the framework's resources, a request served in-process.
use Mojolicious::Lite -signatures;
get '/' => sub ($c) { $c->render(inline => 'Hello <%= $name %>', name => 'mojo') };
get '/missing' => sub ($c) { $c->reply->not_found };
app->log->level('fatal');
app->start;
