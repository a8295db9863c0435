# Corvanta loader for SketchUp: runs the tools built in Corvanta from
# Extensions > Corvanta.
require 'sketchup.rb'
require 'extensions.rb'

module Corvanta
  module Loader
    unless file_loaded?(__FILE__)
      ext = SketchupExtension.new('Corvanta Loader', File.join(File.dirname(__FILE__), 'corvanta_loader', 'main'))
      ext.version = '0.3.0'
      ext.creator = 'Corvanta'
      ext.description = 'Runs the tools you built with Corvanta.'
      Sketchup.register_extension(ext, true)
      file_loaded(__FILE__)
    end
  end
end
